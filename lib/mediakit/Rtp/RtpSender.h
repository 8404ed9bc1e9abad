#pragma once
// Sends a stream to one peer over RTP: as PS (every track under one SSRC) or as the elementary stream
// of one track in its payload format (H.264, H.265, AAC, G.711). UDP with RTCP sender reports to the
// next port up, TCP active (connects out) or TCP passive (listens for the peer); RTP over TCP carries
// the two-byte length of RFC 4571. With a receive stream id, RTP that the peer sends back on the
// connection becomes a stream of its own under app "rtp" until the sending stops.

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/StreamSender.h"
#include "mediakit/Rtp/PsRtpPacker.h"
#include "mediakit/Rtp/RtpEncoder.h"
#include "mediakit/Rtp/RtpPacket.h"
#include "mediakit/Rtp/RtpProcess.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpSocket.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class RtpSender : public StreamSender, public std::enable_shared_from_this<RtpSender> {
public:
    using Ptr = std::shared_ptr<RtpSender>;

    explicit RtpSender(toolkit::EventPoller::Ptr poller);
    ~RtpSender() override;

    // On the poller. cb gets the local port once the sending can start (UDP: at once; TCP active:
    // after the connect; TCP passive: at once with the listening port), or the error.
    void startSend(const MediaSourceEvent::SendRtpArgs &args, const MediaSourceEvent::SendRtpCB &cb) override;
    void addTrack(const Track::Ptr &track) override;
    // After the tracks: an elementary-stream sending picks its one track here (video, or audio when
    // only_audio is set or there is no video).
    void addTrackCompleted() override;
    void inputFrame(const Frame::Ptr &frame);
    // Reads frames from the stream's frame ring (from its last key frame).
    void attachRing(const FrameRing::Ptr &ring) override;
    // Runs once when the sending stops by itself (peer gone, connect or send failure, slow link; a UDP
    // peer unreachable (ICMP) for rtp_proxy.timeoutSec, or one that sent RTCP and then none for that
    // time; with udp_rtcp_timeout, no RTCP from the UDP peer for that time, counted from our first
    // sender report).
    void setOnClose(std::function<void(const toolkit::SockException &ex)> cb) override { _on_close = std::move(cb); }

private:
    void startUdp(const MediaSourceEvent::SendRtpCB &cb);
    void startTcpActive(const MediaSourceEvent::SendRtpCB &cb);
    void startTcpPassive(const MediaSourceEvent::SendRtpCB &cb);
    std::string startReceive();
    void stopReceive(const toolkit::SockException &ex);
    void fail(const MediaSourceEvent::SendRtpCB &cb, const toolkit::SockException &ex);
    void onUdpRead(const toolkit::Buffer::Ptr &buf, const struct sockaddr *addr, bool rtcp_port);
    // RTP the peer sends back: over TCP (still to be parsed), and parsed.
    void onPeerTcp(const char *data, size_t len);
    void onPeerRtp(const RtpHeader &rtp, const std::shared_ptr<toolkit::SockInfo> &peer);
    void onTick();
    // RTP packets of packet_size bytes laid end to end (the last one may be shorter).
    void sendPackets(const char *data, size_t size, size_t packet_size);
    void onErr(const toolkit::SockException &ex);

    toolkit::EventPoller::Ptr _poller;
    MediaSourceEvent::SendRtpArgs _args;
    uint32_t _ssrc = 0;
    bool _udp = true;
    bool _closed = false;
    // PS, or one elementary stream
    std::unique_ptr<PsRtpPacker> _packer;
    std::vector<Track::Ptr> _tracks;
    std::unique_ptr<RtpEncoder> _encoder;
    CodecId _es_codec = CodecInvalid;
    uint32_t _clock_rate = 90000;
    // UDP: the peer's RTP and RTCP addresses
    toolkit::UdpSocket::Ptr _udp_sock;
    toolkit::UdpSocket::Ptr _rtcp_sock;
    struct sockaddr_storage _peer {};
    socklen_t _peer_len = 0;
    struct sockaddr_storage _peer_rtcp {};
    socklen_t _peer_rtcp_len = 0;
    std::string _peer_ip;
    std::shared_ptr<toolkit::SockInfo> _udp_peer;
    // sender report figures
    uint32_t _packets = 0;
    uint32_t _octets = 0;
    uint32_t _last_stamp = 0;
    toolkit::Ticker _last_send;
    toolkit::Ticker _last_report;
    bool _reported = false;
    toolkit::Ticker _last_rtcp;
    bool _peer_sends_rtcp = false;
    // ICMP reports of the UDP peer (port unreachable and the like)
    bool _unreachable = false;
    toolkit::Ticker _unreachable_since;
    toolkit::Ticker _last_unreachable;
    toolkit::DelayTask::Ptr _timer;
    // TCP
    toolkit::Socket::Ptr _tcp_sock;
    toolkit::TcpServer::Ptr _tcp_server;
    toolkit::DelayTask::Ptr _accept_timer;
    std::unique_ptr<RtpTcpFramer> _framer;
    // the stream the peer sends back
    RtpProcess::Ptr _recv;
    FrameRing::RingReader::Ptr _reader;
    std::function<void(const toolkit::SockException &)> _on_close;
};

// Parses a decimal SSRC text (leading zeros allowed); false for anything else or above 32 bits.
bool parseSsrc(const std::string &text, uint32_t &ssrc);

} // namespace mediakit
