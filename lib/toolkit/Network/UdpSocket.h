#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"

namespace toolkit {

// A UDP socket owned by one poller. Datagrams arrive on the poller's thread with the sender's
// address, at once after a quiet spell and in turns of UdpReadGroup::kPace while they keep
// coming; sendTo() may be called from any thread. Create it with create().
class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    using Ptr = std::shared_ptr<UdpSocket>;
    using onReadCB = std::function<void(const Buffer::Ptr &buf, const struct sockaddr *addr, socklen_t addr_len)>;
    using onErrCB = std::function<void(const SockException &err)>;

    static Ptr create(const EventPoller::Ptr &poller = nullptr);
    ~UdpSocket();

    // Binds to (host, port); "::" is dual-stack, port 0 picks a free port. reuse_port lets several
    // sockets share the port. Throws std::system_error on failure.
    void bind(uint16_t port, const std::string &host = "::", bool reuse_port = false);
    // Kernel buffer sizes in bytes (0 leaves the default); false when refused.
    bool setRecvBufSize(int size);
    bool setSendBufSize(int size);

    // Callbacks run on the poller. onErr reports, once, a receive error the socket cannot go on
    // after (ICMP reports of earlier sends are not such errors); close() reports nothing.
    void setOnRead(onReadCB cb);
    void setOnErr(onErrCB cb);
    // Runs on the poller for each ICMP report of an earlier send (refused, unreachable) the kernel
    // gives the socket: those of a connected socket's peer (see connect), whether a receive or a
    // send takes it.
    void setOnUnreachable(std::function<void(int err)> cb);

    // Takes datagrams from this peer only and hears of its ICMP reports; sendTo may still name
    // other addresses. False when refused.
    bool connect(const struct sockaddr *addr, socklen_t addr_len);

    // Sends one datagram; false when it could not be handed to the kernel now.
    bool sendTo(const Buffer::Ptr &buf, const struct sockaddr *addr, socklen_t addr_len);
    bool sendTo(const Buffer::Ptr &buf, const std::string &host, uint16_t port);
    // Sends datagrams of `segment` bytes laid end to end in data (the last one may be shorter) to
    // one peer, in as few calls as the kernel allows (segmentation offload where the route takes
    // it); false when not all of them could be handed to the kernel now.
    bool sendSegments(const char *data, size_t size, size_t segment, const struct sockaddr *addr, socklen_t addr_len);

    uint16_t get_local_port() const;
    std::string get_local_ip() const;
    const EventPoller::Ptr &getPoller() const { return _poller; }
    // Stops receiving and closes (thread-safe).
    void close();

    struct Imp;

private:
    explicit UdpSocket(const EventPoller::Ptr &poller);
    // 0 or the errno of the send that failed
    int sendLocked(const char *data, size_t size, size_t segment, const sockaddr *addr, socklen_t addr_len);

    EventPoller::Ptr _poller;
    std::shared_ptr<Imp> _imp;
    ObjectStatistic<UdpSocket> _statistic;
};

} // namespace toolkit
