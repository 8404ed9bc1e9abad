#pragma once
// Sends a stream as PS over RTP to one peer: UDP, TCP active (connects out) or TCP passive (listens
// for the peer). RTP over TCP carries the two-byte length of RFC 4571.

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Rtp/PsRtpPacker.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpSocket.h"

namespace mediakit {

class RtpSender : public std::enable_shared_from_this<RtpSender> {
public:
    using Ptr = std::shared_ptr<RtpSender>;
    using FrameRing = RingBuffer<Frame::Ptr>;

    explicit RtpSender(toolkit::EventPoller::Ptr poller);
    ~RtpSender();

    // On the poller. cb gets the local port once the sending can start (UDP: at once; TCP active:
    // after the connect; TCP passive: at once with the listening port), or the error.
    void startSend(const MediaSourceEvent::SendRtpArgs &args, const MediaSourceEvent::SendRtpCB &cb);
    void addTrack(const Track::Ptr &track);
    void addTrackCompleted() {}
    void inputFrame(const Frame::Ptr &frame);
    // Reads frames from the stream's frame ring (from its last key frame).
    void attachRing(const FrameRing::Ptr &ring);
    // Runs once when the sending stops by itself (peer gone, connect or send failure, slow link).
    void setOnClose(std::function<void(const toolkit::SockException &ex)> cb) { _on_close = std::move(cb); }

private:
    void sendPacket(std::string &&pkt);
    void onErr(const toolkit::SockException &ex);

    toolkit::EventPoller::Ptr _poller;
    MediaSourceEvent::SendRtpArgs _args;
    bool _udp = true;
    bool _closed = false;
    std::unique_ptr<PsRtpPacker> _packer;
    toolkit::UdpSocket::Ptr _udp_sock;
    struct sockaddr_storage _peer {};
    socklen_t _peer_len = 0;
    toolkit::Socket::Ptr _tcp_sock;
    toolkit::TcpServer::Ptr _tcp_server;
    toolkit::DelayTask::Ptr _accept_timer;
    FrameRing::RingReader::Ptr _reader;
    std::function<void(const toolkit::SockException &)> _on_close;
};

// Parses a decimal SSRC text (leading zeros allowed); false for anything else or above 32 bits.
bool parseSsrc(const std::string &text, uint32_t &ssrc);

} // namespace mediakit
