#pragma once
// Internal to the kit: the Asio side of Socket, shared by Socket.cpp and TcpServer.cpp.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <mutex>
#include "toolkit/Network/Socket.h"

namespace toolkit {

// One scatter write: the buffers and their Asio views.
class BufferList {
public:
    std::vector<Buffer::Ptr> bufs;
    std::vector<boost::asio::const_buffer> iov;
    size_t bytes = 0;

private:
    ObjectStatistic<BufferList> _statistic;
};

struct Socket::Imp : public std::enable_shared_from_this<Socket::Imp> {
    explicit Imp(EventPoller *poller);

    // Poller thread: record addresses and start reading (after connect or accept).
    void onConnected();
    void startRead();
    void kickWrite();
    // Writes the queue; wait_writable: the kernel has just refused more, so wait until the socket
    // takes data again rather than try at once.
    void flushWrite(bool wait_writable = false);
    void onWritten(const boost::system::error_code &ec);
    // Ends the connection once: closes, drops queued output, reports err unless silent.
    void emitErr(const SockException &err, bool silent = false);
    void safeShutdown(const SockException &err, uint64_t timeout_ms);
    ssize_t send(std::vector<Buffer::Ptr> &&bufs);
    // Owner thread, nothing queued or in flight: one non-blocking write of bufs; what the kernel
    // does not take is queued and written once the socket is writable.
    void writeNow(std::vector<Buffer::Ptr> &bufs);
    // A send refused with queued bytes waiting: the overflow callback runs on the poller.
    void reportOverflow(size_t queued);

    // What a send on the owner thread reads, together at the front.
    EventPoller *poller;
    int fd = -1; // set once connected
    std::atomic<bool> closed{false};
    // Poller thread only.
    bool connected = false;
    bool writing = false;
    std::atomic<uint32_t> merge_ms{0};
    // Queued and in-flight output; changed under send_mtx, read without it.
    std::atomic<size_t> queued_bytes{0};
    std::atomic<size_t> queued_packets{0};
    std::atomic<size_t> max_bytes{Socket::kDefaultMaxSendBytes};
    std::atomic<size_t> max_packets{Socket::kDefaultMaxSendPackets};

    // Send queue; the in-flight batch stays counted in queued_bytes/queued_packets until written.
    std::mutex send_mtx;
    std::deque<Buffer::Ptr> queue;
    size_t front_offset = 0;  // bytes of queue.front() a direct write already sent
    bool kick_pending = false;

    boost::asio::ip::tcp::socket sock;
    boost::asio::steady_timer timer; // connect time-out and safe-shutdown limit
    boost::asio::steady_timer merge_timer;

    // Set by the owner, read on the poller.
    std::mutex cb_mtx;
    onReadCB on_read;
    onErrCB on_err;
    onFlushCB on_flush;
    onOverflowCB on_overflow;

    // Poller thread only.
    BufferList batch; // the write in flight, reused
    bool reading = false;
    bool safe_closing = false;
    SockException safe_err;
    std::shared_ptr<BufferRaw> read_buf;

    std::mutex addr_mtx;
    std::string local_ip;
    std::string peer_ip;
    uint16_t local_port = 0;
    uint16_t peer_port = 0;
};

} // namespace toolkit
