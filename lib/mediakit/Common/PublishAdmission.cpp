/*
 * Puts the question whether a stream may be published to the listeners of kBroadcastMediaPublish;
 * a listener's answer, the timeout and the default admission all reach cb through one invoker.
 */
#include "mediakit/Common/PublishAdmission.h"

#include "mediakit/Common/OwnerInvoker.h"
#include "mediakit/Common/config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace mediakit {

void checkPublishAuth(MediaOriginType type, const MediaInfo &info, const std::shared_ptr<toolkit::SockInfo> &peer,
                      const toolkit::EventPoller::Ptr &poller, std::weak_ptr<const void> owner,
                      std::function<void(const std::string &err, const ProtocolOption &option)> cb) {
    auto timeout = peer ? toolkit::mINI::Instance().get(General::kPublishTimeoutMS).as<uint64_t>() : 0;
    PublishAuthInvoker invoker = makeOwnerInvoker<std::string, ProtocolOption>(
        poller, std::move(owner), timeout, std::move(cb),
        std::make_tuple(std::string("publish admission timed out"), ProtocolOption()));
    // The peer is tested first because the event takes it by reference. With no peer or no
    // listener, the empty error admits with default options.
    if (!peer || !toolkit::NoticeCenter::Instance().emitEvent(kBroadcastMediaPublish, type, info, invoker, *peer)) {
        invoker("", ProtocolOption());
    }
}

}  // namespace mediakit
