#pragma once
// A device's TCP connection to a passive RTP port: RTP framed as RFC 4571 (a two-byte length before
// each packet; the interleaved "$" form is taken too).
//
// Threads: the session lives on the poller that accepted it, which may be any poller of the pool.
// It hands its bytes, in order, to the receiver's poller (the RTP server's); its framer and the
// receiver's callback run there only. A byte on its way keeps the session alive, so the packets
// sent just before the connection closed still arrive.

#include "mediakit/Rtp/RtpPacket.h"
#include "toolkit/Network/Session.h"

#include <functional>
#include <memory>

namespace mediakit {

class RtpTcpSession : public toolkit::Session {
public:
    // One packet of the connection, on the receiver's poller; peer is the connection.
    using onPacket = std::function<void(const char *data, size_t len, const std::shared_ptr<toolkit::SockInfo> &peer)>;

    explicit RtpTcpSession(const toolkit::Socket::Ptr &sock);

    // Where the packets go; set by the accepting server before any byte arrives.
    void setReceiver(toolkit::EventPoller::Ptr poller, onPacket cb);

    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &) override {}

private:
    toolkit::EventPoller::Ptr _receiver;
    onPacket _on_packet;
    RtpTcpFramer _framer; // on the receiver's poller only
};

}  // namespace mediakit
