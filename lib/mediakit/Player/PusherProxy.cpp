/*
 * Looks the weakly held source up again for each attempt, so a vanished stream yields a reason
 * instead of a client.
 */
#include "mediakit/Player/PusherProxy.h"

#include "mediakit/Player/MediaClients.h"

namespace mediakit {

MediaClient::Ptr PusherProxy::makeClient(std::string *why) {
    auto source = _source.lock();
    if (!source) {
        *why = "can not find the source stream";
        return nullptr;
    }
    return createPusher(_url, source, getPoller(), why);
}

}  // namespace mediakit
