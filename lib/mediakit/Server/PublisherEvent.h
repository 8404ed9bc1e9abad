#pragma once
// The owner side of a stream published over a session (RTMP, RTSP): closing the stream closes the
// connection, and its readers are counted over every protocol of the stream.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "toolkit/Network/Session.h"

namespace mediakit {

class PublisherEvent : public MediaSourceEvent {
public:
    explicit PublisherEvent(toolkit::Session &session) : _session(session) {}

    std::shared_ptr<toolkit::SockInfo> getOriginSock(MediaSource &) const override;
    bool close(MediaSource &) override;
    int totalReaderCount(MediaSource &sender) override;

protected:
    MultiMediaSourceMuxer::Ptr _muxer; // of the published stream

private:
    toolkit::Session &_session;
};

} // namespace mediakit
