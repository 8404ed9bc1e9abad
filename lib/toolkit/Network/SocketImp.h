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
    void flushWrite();
    void onWritten(const boost::system::error_code &ec);
    // Ends the connection once: closes, drops queued output, reports err unless silent.
    void emitErr(const SockException &err, bool silent = false);
    void safeShutdown(const SockException &err, uint64_t timeout_ms);
    ssize_t send(std::vector<Buffer::Ptr> &&bufs);
    // Owner thread, nothing queued or in flight: one non-blocking write of bufs; what the kernel
    // does not take is queued and written by Asio.
    void writeNow(std::vector<Buffer::Ptr> &bufs);

    EventPoller *poller;
    boost::asio::ip::tcp::socket sock;
    boost::asio::steady_timer timer; // connect time-out and safe-shutdown limit
    boost::asio::steady_timer merge_timer;
    std::atomic<uint32_t> merge_ms{0};

    // Set by the owner, read on the poller.
    std::mutex cb_mtx;
    onReadCB on_read;
    onErrCB on_err;
    onFlushCB on_flush;
    onOverflowCB on_overflow;

    // Send queue; the in-flight batch stays counted in queued_bytes/queued_packets until written.
    // The counts change under send_mtx and are read without it.
    std::mutex send_mtx;
    std::deque<Buffer::Ptr> queue;
    size_t front_offset = 0;  // bytes of queue.front() a direct write already sent
    std::atomic<size_t> queued_bytes{0};
    std::atomic<size_t> queued_packets{0};
    size_t max_bytes = Socket::kDefaultMaxSendBytes;
    size_t max_packets = Socket::kDefaultMaxSendPackets;
    bool kick_pending = false;

    // Poller thread only.
    BufferList batch; // the write in flight, reused
    bool writing = false;
    bool connected = false;
    bool reading = false;
    bool connecting = false;
    bool safe_closing = false;
    SockException safe_err;
    std::shared_ptr<BufferRaw> read_buf;

    std::atomic<bool> closed{false};

    std::mutex addr_mtx;
    std::string local_ip;
    std::string peer_ip;
    uint16_t local_port = 0;
    uint16_t peer_port = 0;
};

} // namespace toolkit
