#pragma once
// A sending of one stream to one peer, made on request and fed from the stream's frame ring. The
// kit's RTP sender is one; it plugs into the stream muxer through MultiMediaSourceMuxer::registerSender.

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Util/RingBuffer.h"

#include <functional>
#include <memory>

namespace mediakit {

class StreamSender {
public:
    using Ptr = std::shared_ptr<StreamSender>;
    using FrameRing = RingBuffer<Frame::Ptr>;

    virtual ~StreamSender() = default;
    // On the sender's poller. cb gets the local port once the sending can start, or the error.
    virtual void startSend(const MediaSourceEvent::SendRtpArgs &args, const MediaSourceEvent::SendRtpCB &cb) = 0;
    virtual void addTrack(const Track::Ptr &track) = 0;
    virtual void addTrackCompleted() = 0;
    // Reads frames from the stream's frame ring (from its last key frame).
    virtual void attachRing(const FrameRing::Ptr &ring) = 0;
    // Runs once when the sending stops by itself.
    virtual void setOnClose(std::function<void(const toolkit::SockException &ex)> cb) = 0;
};

}  // namespace mediakit
