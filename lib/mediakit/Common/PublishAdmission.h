#pragma once
// Whether a stream may be published: the one check that every publisher passes (RTP ingest, RTSP and
// RTMP publishers).

#include "mediakit/Common/MediaSource.h"
#include "toolkit/Poller/EventPoller.h"

#include <functional>
#include <memory>
#include <string>

namespace mediakit {

// Raises kBroadcastMediaPublish with the peer. cb runs once, on poller and only while owner lives,
// with the error text (empty: admitted) and the option to publish with. Without a listener or
// without a peer the stream is admitted at once; a listener that has not answered within
// general.publishTimeoutMS refuses it ("publish admission timed out").
void checkPublishAuth(MediaOriginType type, const MediaInfo &info, const std::shared_ptr<toolkit::SockInfo> &peer,
                      const toolkit::EventPoller::Ptr &poller, std::weak_ptr<const void> owner,
                      std::function<void(const std::string &err, const ProtocolOption &option)> cb);

}  // namespace mediakit
