#pragma once
// A receive port for GB/T 28181 RTP streams: RTP and RTCP (sender reports answered with receiver
// reports) on UDP, and TCP (passive: the device connects; active: we connect out from the same
// port). With a stream id every packet goes to that stream's process; without one (single-port
// mode) each SSRC gets its own process, named by the SSRC in upper-case hex.

#include "mediakit/Rtp/RtpProcess.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpSocket.h"

#include <unordered_map>

namespace mediakit {

class RtpServer : public std::enable_shared_from_this<RtpServer> {
public:
    using Ptr = std::shared_ptr<RtpServer>;
    enum TcpMode { NONE = 0, PASSIVE = 1, ACTIVE = 2 };

    RtpServer() = default;
    ~RtpServer();

    // local_port 0 takes a free even port of rtp_proxy.port_range (RTCP on the next one). ssrc 0 takes
    // every SSRC. Throws std::runtime_error ("创建rtp端口 ..."/"创建rtcp端口 ...") when a port cannot be
    // opened, and for ACTIVE without a stream id.
    void start(uint16_t local_port, const std::string &stream_id = "", TcpMode tcp_mode = PASSIVE,
               const char *local_ip = "::", bool re_use_port = true, uint32_t ssrc = 0, bool only_audio = false);
    // ACTIVE mode: connects to the device from our own port (its TCP number is held from start() on)
    // within 5 s; cb gets the outcome (on the server's poller, or at once when not in ACTIVE mode).
    void connectToServer(const std::string &url, uint16_t port, const std::function<void(const toolkit::SockException &ex)> &cb);
    // Runs once when the server ends by itself (no data in time, stream closed); not after destruction.
    void setOnDetach(std::function<void()> cb);
    void updateSSRC(uint32_t ssrc) { _ssrc = ssrc; }
    uint16_t getPort() const { return _port; }
    const std::string &getStreamId() const { return _stream_id; }
    // The process of a stream id server (null in single-port mode).
    RtpProcess::Ptr getProcess() const { return _process; }

private:
    void onRtp(const char *data, size_t len, const std::shared_ptr<toolkit::SockInfo> &peer);
    // A device's sender report is answered with a receiver report to where it came from.
    void onRtcp(const char *data, size_t len, const sockaddr *addr, socklen_t addr_len);
    void checkTimeout();
    void detach();
    void bindPorts(uint16_t port, const std::string &ip, bool reuse);

    toolkit::EventPoller::Ptr _poller;
    std::string _stream_id;
    TcpMode _tcp_mode = NONE;
    bool _re_use_port = true;
    std::atomic<uint32_t> _ssrc{0};
    bool _only_audio = false;
    uint16_t _port = 0;
    std::string _local_ip;
    toolkit::UdpSocket::Ptr _rtp_sock;
    toolkit::UdpSocket::Ptr _rtcp_sock;
    toolkit::TcpServer::Ptr _tcp_server;
    toolkit::Socket::Ptr _tcp_client;
    // ACTIVE mode: keeps our port's TCP number free for the connect out
    int _tcp_reserve = -1;
    RtpProcess::Ptr _process;
    // single-port mode: processes by SSRC
    std::unordered_map<uint32_t, RtpProcess::Ptr> _by_ssrc;
    toolkit::DelayTask::Ptr _timer;
    std::mutex _detach_mtx;
    std::function<void()> _on_detach;
    bool _pooled_port = false;
    std::atomic<bool> _detached{false};
    uint64_t _ssrc_mismatch = 0;
};

} // namespace mediakit
