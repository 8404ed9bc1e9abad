#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>
#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/util.h"

namespace toolkit {

// Addresses of one connection.
class SockInfo {
public:
    virtual ~SockInfo() = default;
    virtual std::string get_local_ip() = 0;
    virtual uint16_t get_local_port() = 0;
    virtual std::string get_peer_ip() = 0;
    virtual uint16_t get_peer_port() = 0;
    // Process-unique identifier of the connection.
    virtual std::string getIdentifier() const = 0;
};

// A TCP connection owned by one poller. Callbacks run on that poller's thread. send() may be
// called from any thread; queued output is written with one scatter write per wake-up. On the
// owner thread with nothing queued (and no merge window) a send is written at once, and only
// what the kernel did not take is queued. The send
// queue is bounded: a send that would go past the limits is refused and reported to the overflow
// callback, so a slow reader never makes memory grow.
class Socket : public SockInfo, public std::enable_shared_from_this<Socket> {
public:
    using Ptr = std::shared_ptr<Socket>;
    using onReadCB = std::function<void(const Buffer::Ptr &buf)>;
    using onErrCB = std::function<void(const SockException &err)>;
    using onConnectCB = std::function<void(const SockException &err)>;
    using onFlushCB = std::function<void()>;
    using onOverflowCB = std::function<void(size_t queued_bytes)>;

    static constexpr size_t kDefaultMaxSendBytes = 8 * 1024 * 1024;
    static constexpr size_t kDefaultMaxSendPackets = 8192;

    // A socket on poller (null: one from EventPollerPool).
    static Ptr createSocket(const EventPoller::Ptr &poller = nullptr);
    ~Socket() override;

    const EventPoller::Ptr &getPoller() const { return _poller; }

    // Connects out, optionally from a given local address and port, within timeout_sec. cb runs
    // once on the poller: success, Err_dns, Err_refused, Err_timeout or Err_other. Reading starts
    // only with startRead().
    void connect(const std::string &host, uint16_t port, onConnectCB cb, float timeout_sec = 5,
                 const std::string &local_ip = "::", uint16_t local_port = 0);

    // Callbacks; set them before startRead(). onErr runs once, when the connection ends.
    void setOnRead(onReadCB cb);
    void setOnErr(onErrCB cb);
    // Runs when queued output has been written out completely (a send written at once by the
    // kernel queues nothing and reports nothing: getSendQueueBytes() is then 0).
    void setOnFlush(onFlushCB cb);
    // Runs when a send is refused because the queue is full; default: shutdown with Err_other.
    void setOnSendOverflow(onOverflowCB cb);
    // Starts the read loop (thread-safe).
    void startRead();

    // Queues buffers for sending. Returns the bytes queued, or -1 when refused (closed socket or
    // full queue). Buffers must not change afterwards. A vector passed as rvalue is left empty
    // with its storage, for the caller to fill again.
    ssize_t send(Buffer::Ptr buf);
    ssize_t send(std::vector<Buffer::Ptr> &&bufs);
    ssize_t send(const std::vector<Buffer::Ptr> &bufs) { return send(std::vector<Buffer::Ptr>(bufs)); }
    ssize_t send(std::string data);

    // Limits of the send queue (bytes and buffers not yet written).
    void setSendLimit(size_t max_bytes, size_t max_packets);
    size_t getSendQueueBytes() const;
    size_t getSendQueuePackets() const;

    // Closes at once (queued output is dropped) and reports err through onErr. Thread-safe.
    void shutdown(const SockException &err = SockException(Err_shutdown, "self shutdown"));
    // Closes once the queued output has been written (at most timeout_ms), then as shutdown().
    void safeShutdown(const SockException &err = SockException(Err_shutdown, "self shutdown"),
                      uint64_t timeout_ms = 3000);
    bool alive() const;

    // Nagle's algorithm is on by default.
    void setNoDelay(bool on);
    // Gathers output for up to ms before writing it (0, the default: write at the next wake-up),
    // trading that latency for fewer system calls.
    void setMergeWindow(uint32_t ms);

    std::string get_local_ip() override;
    uint16_t get_local_port() override;
    std::string get_peer_ip() override;
    uint16_t get_peer_port() override;
    std::string getIdentifier() const override { return _identifier; }

    struct Imp;
    Imp &imp() { return *_imp; }

private:
    explicit Socket(const EventPoller::Ptr &poller);

    EventPoller::Ptr _poller;
    std::string _identifier;
    std::shared_ptr<Imp> _imp;
    ObjectStatistic<Socket> _statistic;
};

} // namespace toolkit
