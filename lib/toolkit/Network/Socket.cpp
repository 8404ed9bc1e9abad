/*
 * Runs one TCP connection on its poller's thread: connecting, reading, writing and closing. Calls
 * that touch the connection are posted to that thread, while send also works from other threads by
 * adding to a queue under send_mtx. Output is written directly when the owner thread finds nothing
 * pending; otherwise kickWrite and flushWrite turn the queue into one batch at a time, and
 * onWritten starts the next. A failure, a close request or a finished drain ends in emitErr, which
 * reports once. Posted work and pending operations share ownership of the Imp, so it can outlive
 * its Socket until they finish.
 */
#include "toolkit/Network/Socket.h"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <span>
#include <sys/socket.h>
#include <sys/uio.h>
#include "toolkit/Network/SocketImp.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/logger.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace toolkit {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// Buffers per scatter write; Asio splits it into writev calls as the system needs.
constexpr size_t kMaxBatchBuffers = 1024;

// Buffers per direct write; more are queued behind it.
constexpr size_t kMaxDirectBuffers = 64;

std::atomic<uint64_t> s_socket_id{0};

// An IPv4 peer seen through an IPv6 socket appears as ::ffff:a.b.c.d; it is reported as plain
// a.b.c.d, so both kinds of socket give the same text for one host.
std::string addressText(const asio::ip::address &addr) {
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
    }
    return addr.to_string();
}

// The numeric code travels along as the custom code, except for end of file, which is an Asio
// condition and not a system error. Codes without a case of their own become Err_other with the
// system's text.
SockException toSockException(const boost::system::error_code &ec) {
    if (ec == asio::error::eof) {
        return SockException(Err_eof, "end of file");
    }
    if (ec == asio::error::connection_refused) {
        return SockException(Err_refused, ec.message(), ec.value());
    }
    if (ec == asio::error::timed_out) {
        return SockException(Err_timeout, ec.message(), ec.value());
    }
    return SockException(Err_other, ec.message(), ec.value());
}

} // namespace

Socket::Imp::Imp(EventPoller *poller)
    : poller(poller), sock(poller->getIoContext()), timer(poller->getIoContext()), merge_timer(poller->getIoContext()) {}

// The endpoints are read once here and cached, so the getters need no access to the socket from
// other threads. A failed query leaves a default endpoint and does not fail the connection.
void Socket::Imp::onConnected() {
    boost::system::error_code ec;
    auto local = sock.local_endpoint(ec);
    auto peer = sock.remote_endpoint(ec);
    {
        std::lock_guard<std::mutex> lck(addr_mtx);
        local_ip = addressText(local.address());
        local_port = local.port();
        peer_ip = addressText(peer.address());
        peer_port = peer.port();
    }
    fd = sock.native_handle();
    connected = true;
    // Output queued while the connection was being made has been held back by the connected check
    // in flushWrite; this releases it.
    flushWrite();
}

// Keeps one read outstanding: the reading flag turns a repeated call into a no-op, and the
// completion handler calls this again to continue the loop until the socket is closed.
void Socket::Imp::startRead() {
    if (reading || closed) {
        return;
    }
    reading = true;
    if (!read_buf) {
        read_buf = BufferRaw::create(kReadBufferSize);
    }
    read_buf->setSize(0);
    sock.async_read_some(asio::buffer(read_buf->data(), read_buf->getCapacity()),
                         [self = shared_from_this()](const boost::system::error_code &ec, size_t n) {
                             self->reading = false;
                             if (self->closed) {
                                 return;
                             }
                             if (ec) {
                                 self->emitErr(toSockException(ec));
                                 return;
                             }
                             // During a safe shutdown incoming bytes are discarded, but the loop
                             // keeps reading so that the peer's close or an error is still
                             // noticed.
                             if (!self->safe_closing) {
                                 self->read_buf->setSize(n);
                                 // In bounds even when the read fills the buffer, because
                                 // BufferRaw allocates one byte more than its capacity.
                                 self->read_buf->data()[n] = '\0';
                                 // Calling a copy outside the lock lets the callback use the
                                 // setters without deadlock, and keeps it alive if emitErr clears
                                 // on_read while it runs.
                                 onReadCB cb;
                                 {
                                     std::lock_guard<std::mutex> lck(self->cb_mtx);
                                     cb = self->on_read;
                                 }
                                 if (cb) {
                                     cb(self->read_buf);
                                 }
                                 // A reader that kept the buffer may hand it to another thread, so it
                                 // is never written again (its later release would not order that
                                 // thread's reads before our next write); the next read takes a fresh one.
                                 if (self->read_buf.use_count() > 1) {
                                     self->read_buf.reset();
                                 }
                             }
                             self->startRead();
                         });
}

// Accepts the whole list or refuses it with -1; the return value counts bytes accepted, not bytes
// already written. Null and empty buffers add no bytes and are skipped when writing, though they
// do count towards the packet limit of this call.
ssize_t Socket::Imp::send(std::vector<Buffer::Ptr> &&bufs) {
    if (closed) {
        return -1;
    }
    size_t bytes = 0;
    for (auto &buf : bufs) {
        bytes += buf ? buf->size() : 0;
    }
    // The owner thread with nothing queued or in flight writes at once, without the lock: other
    // threads only add to the queue, and a send of theirs that races with this one has no order
    // to keep. The in-flight batch counts as queued.
    if (!merge_ms && poller->isCurrentThread() && connected && !writing && !queued_packets) {
        // Nothing is queued at this point, so the list is measured against the limits by itself. A
        // list exactly at a limit still passes.
        if (bytes > max_bytes || bufs.size() > max_packets) {
            reportOverflow(0);
            return -1;
        }
        writeNow(bufs);
        return ssize_t(bytes);
    }
    bool kick;
    {
        std::lock_guard<std::mutex> lck(send_mtx);
        if (queued_bytes + bytes > max_bytes || queued_packets + bufs.size() > max_packets) {
            reportOverflow(queued_bytes);
            return -1;
        }
        size_t packets = 0;
        for (auto &buf : bufs) {
            if (buf && buf->size()) {
                queue.emplace_back(std::move(buf));
                ++packets;
            }
        }
        queued_packets += packets;
        queued_bytes += bytes;
        // One kick serves many sends: if three sends arrive before flushWrite runs, the first
        // schedules it and the other two just join the queue. The flag is changed under send_mtx,
        // so a buffer queued after flushWrite clears it gets a new kick.
        kick = !kick_pending;
        kick_pending = true;
    }
    if (kick) {
        if (!merge_ms && poller->isCurrentThread()) {
            // on the owner thread with no merge window: write now (what follows joins the next write)
            kickWrite();
        } else {
            poller->async([self = shared_from_this()]() { self->kickWrite(); }, false);
        }
    }
    return ssize_t(bytes);
}

// Reports on the poller the bytes that were waiting before the refused send, which is 0 on the
// direct path. Without an overflow callback the connection is ended, since the refused data would
// otherwise be lost unnoticed.
void Socket::Imp::reportOverflow(size_t queued) {
    poller->async([self = shared_from_this(), queued]() {
        if (self->closed) {
            return;
        }
        onOverflowCB cb;
        {
            std::lock_guard<std::mutex> lck(self->cb_mtx);
            cb = self->on_overflow;
        }
        if (cb) {
            cb(queued);
        } else {
            self->emitErr(SockException(Err_other, "send queue overflow"));
        }
    });
}

// Tries one non-blocking system call and queues whatever is left. Requires the owner thread, a
// live connection and no write in progress; send checks these first.
void Socket::Imp::writeNow(std::vector<Buffer::Ptr> &bufs) {
    iovec iov[kMaxDirectBuffers];
    size_t n = 0;
    size_t first = 0; // first buffer not in iov
    for (; first < bufs.size() && n < kMaxDirectBuffers; ++first) {
        if (bufs[first] && bufs[first]->size()) {
            iov[n++] = {bufs[first]->data(), bufs[first]->size()};
        }
    }
    if (!n) {
        return;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t sent;
    // MSG_DONTWAIT keeps a full kernel buffer from blocking the poller thread, and MSG_NOSIGNAL
    // turns a write to a broken connection into an error code in place of SIGPIPE. A call
    // interrupted by a signal is repeated.
    do {
        // one buffer: the plain call spares the kernel the vector
        sent = n == 1 ? ::send(fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                      : ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // errors are left to the queued write, which reports them after this call has returned
    size_t done = sent > 0 ? size_t(sent) : 0;
    // what the kernel did not take goes to the front of the queue, ahead of other threads' sends,
    // the first of it from where the kernel stopped
    size_t i = 0;
    // Finds the first buffer not fully sent and leaves in done the bytes of it that were. With
    // buffers of 100, 200 and 300 bytes and 250 sent, the first is used up, i stops at 1 and done
    // is 150.
    for (; i < first; ++i) {
        auto &buf = bufs[i];
        if (!buf || !buf->size()) {
            continue;
        }
        if (done < buf->size()) {
            break;
        }
        done -= buf->size();
    }
    size_t rest_packets = 0;
    size_t rest_bytes = 0;
    for (size_t k = i; k < bufs.size(); ++k) {
        if (bufs[k] && bufs[k]->size()) {
            ++rest_packets;
            rest_bytes += bufs[k]->size();
        }
    }
    if (!rest_packets) {
        return;
    }
    {
        std::lock_guard<std::mutex> lck(send_mtx);
        // Walks backwards because each buffer is pushed to the front; the last push is the partly
        // sent one, so the original order is kept.
        for (size_t k = bufs.size(); k-- > i;) {
            if (bufs[k] && bufs[k]->size()) {
                queue.emplace_front(std::move(bufs[k]));
            }
        }
        front_offset = done;
        queued_packets += rest_packets;
        // Only unsent bytes are counted: in the example above 500 - 150 = 350, which is 600 - 250.
        // The matching front_offset makes the next batch start inside the first buffer.
        queued_bytes += rest_bytes - done;
    }
    flushWrite(true);
}

// Decides when the queue is written. With a merge window the write is delayed so that small sends
// leave together; kick_pending stays set meanwhile, so further sends do not restart the timer.
void Socket::Imp::kickWrite() {
    uint32_t window = merge_ms;
    if (!window || writing) {
        // A write in flight picks the queue up when it completes.
        flushWrite();
        return;
    }
    merge_timer.expires_after(std::chrono::milliseconds(window));
    merge_timer.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
        if (!ec) {
            self->flushWrite();
        }
    });
}

// Moves the queue into one asynchronous write, or first waits for the socket to become writable.
// Runs on the owner thread, where writing allows one operation at a time. Clearing kick_pending
// before the early returns matters: otherwise later sends would not schedule a write.
void Socket::Imp::flushWrite(bool wait_writable) {
    std::unique_lock<std::mutex> lck(send_mtx);
    kick_pending = false;
    if (writing || closed || !connected || queue.empty()) {
        // Output queued before the connection is up leaves once it is.
        return;
    }
    if (wait_writable) {
        // a write now would only be refused: the queue leaves once the kernel has room
        lck.unlock();
        // Set although no bytes are being written yet, so that a send from the owner thread queues
        // behind the leftover data and does not overtake it.
        writing = true;
        sock.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code &ec) {
            self->writing = false;
            if (self->closed) {
                return;
            }
            if (ec) {
                self->emitErr(toSockException(ec));
                return;
            }
            self->flushWrite();
        });
        return;
    }
    size_t n = std::min(queue.size(), kMaxBatchBuffers);
    for (size_t i = 0; i < n; ++i) {
        // The offset applies to the first buffer alone: a 1000-byte buffer with offset 300 gives a
        // view of 700 bytes, and the buffers after it start at 0.
        auto &buf = queue.front();
        batch.iov.emplace_back(buf->data() + front_offset, buf->size() - front_offset);
        batch.bytes += buf->size() - front_offset;
        front_offset = 0;
        batch.bufs.emplace_back(std::move(buf));
        queue.pop_front();
    }
    lck.unlock();
    // Until onWritten runs, Asio reads through batch.iov and the buffers held in batch.bufs, so
    // neither may change; this flag prevents a second batch from being built.
    writing = true;
    // A span keeps Asio from copying the vector of views.
    asio::async_write(sock, std::span<const asio::const_buffer>(batch.iov),
                      [self = shared_from_this()](const boost::system::error_code &ec, size_t) { self->onWritten(ec); });
}

// Completes a batch, successful or not. The counters are reduced before the closed check because
// emitErr subtracts just what is still in the queue and leaves the in-flight batch to this method.
void Socket::Imp::onWritten(const boost::system::error_code &ec) {
    bool drained;
    {
        std::lock_guard<std::mutex> lck(send_mtx);
        queued_bytes -= batch.bytes;
        queued_packets -= batch.bufs.size();
        drained = queue.empty();
    }
    // The vectors keep their capacity for the next batch.
    batch.bufs.clear();
    batch.iov.clear();
    batch.bytes = 0;
    writing = false;
    if (closed) {
        return;
    }
    if (ec) {
        emitErr(toSockException(ec));
        return;
    }
    if (!drained) {
        flushWrite();
        return;
    }
    // The queue has drained, so the shutdown that was waiting for it can finish with the reason it
    // was given.
    if (safe_closing) {
        emitErr(safe_err);
        return;
    }
    // Reached when an asynchronous batch empties the queue. A direct write that the kernel takes
    // whole returns earlier and does not trigger on_flush.
    onFlushCB cb;
    {
        std::lock_guard<std::mutex> lck(cb_mtx);
        cb = on_flush;
    }
    if (cb) {
        cb();
    }
}

// The single way into the closed state. The atomic exchange lets the first caller through, so the
// error callback runs at most once; silent closes without calling it.
void Socket::Imp::emitErr(const SockException &err, bool silent) {
    if (closed.exchange(true)) {
        return;
    }
    boost::system::error_code ignored;
    timer.cancel();
    merge_timer.cancel();
    // Shutting down and closing aborts pending operations. Their handlers still run later, see
    // closed and return without reporting again.
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    {
        std::lock_guard<std::mutex> lck(send_mtx);
        for (auto &buf : queue) {
            queued_bytes -= buf->size();
        }
        // A partly sent front buffer was counted without its sent bytes, but the loop subtracted
        // its full size. For 1000 bytes with 300 sent, 700 were counted, so 1000 is taken off and
        // 300 put back.
        if (!queue.empty()) {
            queued_bytes += front_offset;
        }
        front_offset = 0;
        queued_packets -= queue.size();
        queue.clear();
    }
    onErrCB cb;
    {
        // Dropping the callbacks breaks the owner <-> socket references.
        std::lock_guard<std::mutex> lck(cb_mtx);
        // Moved out so that it can be called after the lock is released, when the callback may
        // safely take cb_mtx again through a setter.
        cb = std::move(on_err);
        on_read = nullptr;
        on_err = nullptr;
        on_flush = nullptr;
        on_overflow = nullptr;
    }
    if (cb && !silent) {
        cb(err);
    }
}

// Closes once the output has drained or timeout_ms has passed, whichever is first. Repeated calls
// are ignored, so the first reason is the one kept. Sends made in the meantime are still accepted
// and prolong the drain within that time.
void Socket::Imp::safeShutdown(const SockException &err, uint64_t timeout_ms) {
    if (closed || safe_closing) {
        return;
    }
    bool idle;
    {
        std::lock_guard<std::mutex> lck(send_mtx);
        // An empty queue alone is not enough: the batch in flight has already left it, and closing
        // now would cut that batch off.
        idle = queue.empty() && !writing;
    }
    if (idle) {
        emitErr(err);
        return;
    }
    safe_closing = true;
    safe_err = err;
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
        if (!ec) {
            self->emitErr(self->safe_err);
        }
    });
}

Socket::Ptr Socket::createSocket(const EventPoller::Ptr &poller) {
    return Ptr(new Socket(poller ? poller : EventPollerPool::Instance().getPoller()));
}

Socket::Socket(const EventPoller::Ptr &poller)
    : _poller(poller), _identifier(std::to_string(++s_socket_id)), _imp(std::make_shared<Imp>(poller.get())) {}

Socket::~Socket() {
    // Closes on the owner thread without reporting: nobody is left to hear it.
    _poller->async([imp = _imp]() { imp->emitErr(SockException(Err_shutdown, "socket destroyed"), true); });
}

namespace {

using FinishConnect = std::function<void(const SockException &)>;

// Opens the socket for the remote address's family, binds it if a local address or port was asked
// for, and starts the connect. Each outcome goes to finish, except an aborted connect.
void connectTo(const std::shared_ptr<Socket::Imp> &imp, const asio::ip::address &remote_addr, uint16_t port,
               const std::string &local_ip, uint16_t local_port, const FinishConnect &finish) {
    boost::system::error_code ec;
    tcp::endpoint remote(remote_addr, port);
    imp->sock.open(remote.protocol(), ec);
    // The unspecified addresses with port 0 ask for nothing the system would not choose itself, so
    // the bind is skipped.
    if (!ec && (local_port != 0 || (!local_ip.empty() && local_ip != "::" && local_ip != "0.0.0.0"))) {
        auto local_addr = asio::ip::make_address(local_ip.empty() ? "::" : local_ip, ec);
        // The socket was opened for the remote's family, and an IPv4 socket can not bind to an
        // IPv6 address. With an empty local_ip, local_port 5000 and an IPv4 remote, the address is
        // first parsed as :: and then replaced by the IPv4 wildcard.
        if (!ec && remote.address().is_v4() && local_addr.is_v6() && local_addr.to_v6().is_unspecified()) {
            local_addr = asio::ip::address_v4::any();
        }
        if (!ec) {
            imp->sock.set_option(tcp::socket::reuse_address(true), ec);
            imp->sock.bind(tcp::endpoint(local_addr, local_port), ec);
        }
    }
    if (ec) {
        finish(SockException(Err_other, "can not open or bind the socket: " + ec.message(), ec.value()));
        return;
    }
    imp->sock.async_connect(remote, [finish](const boost::system::error_code &ec) {
        // The socket was closed while connecting. After a timeout finish has already reported, so
        // there is nothing left to tell.
        if (ec == asio::error::operation_aborted) {
            return;
        }
        finish(ec ? toSockException(ec) : SockException());
    });
}

} // namespace

// Races the timer against name resolution and the connect. The three share finish, and the first
// to call it decides the result.
void Socket::connect(const std::string &host, uint16_t port, onConnectCB cb, float timeout_sec,
                     const std::string &local_ip, uint16_t local_port) {
    _poller->async([imp = _imp, host, port, cb = std::move(cb), timeout_sec, local_ip, local_port]() {
        // Shared by the copies of finish, so emptying it in one makes the later calls of the
        // others return at once.
        auto done = std::make_shared<onConnectCB>(cb);
        auto resolver = std::make_shared<tcp::resolver>(imp->poller->getIoContext());
        FinishConnect finish = [imp, done, resolver](const SockException &err) {
            if (!*done) {
                return;
            }
            auto cb = std::move(*done);
            *done = nullptr;
            imp->timer.cancel();
            resolver->cancel();
            // A failed attempt closes the asio socket without setting closed or calling the error
            // callback, so the same Socket can try to connect again.
            if (err) {
                boost::system::error_code ignored;
                imp->sock.close(ignored);
            } else {
                // Comes before the callback, so that cb already sees the addresses and can send on
                // the connection.
                imp->onConnected();
            }
            cb(err);
        };
        // The fraction is kept to the millisecond: 2.5 seconds becomes 2500 ms. The time covers
        // resolution and connect together.
        imp->timer.expires_after(std::chrono::milliseconds(uint64_t(timeout_sec * 1000)));
        imp->timer.async_wait([finish](const boost::system::error_code &ec) {
            if (!ec) {
                finish(SockException(Err_timeout, "connect timeout"));
            }
        });
        boost::system::error_code ec;
        // A literal address parses without error and skips the resolver; a host name fails to
        // parse and is looked up.
        auto remote_addr = asio::ip::make_address(host, ec);
        if (!ec) {
            connectTo(imp, remote_addr, port, local_ip, local_port, finish);
            return;
        }
        resolver->async_resolve(host, std::to_string(port),
                                [imp, port, local_ip, local_port, finish](const boost::system::error_code &ec,
                                                                          tcp::resolver::results_type results) {
                                    if (ec == asio::error::operation_aborted) {
                                        return;
                                    }
                                    if (ec || results.empty()) {
                                        finish(SockException(Err_dns, "can not resolve host"));
                                        return;
                                    }
                                    // The first resolved address is the one tried; if it fails,
                                    // the others are not attempted.
                                    connectTo(imp, results.begin()->endpoint().address(), port, local_ip, local_port,
                                              finish);
                                });
    });
}

// The lock is needed because the poller thread copies the callback while another thread may be
// replacing it. A callback already copied still runs once with the old target; the same holds for
// the setters below.
void Socket::setOnRead(onReadCB cb) {
    std::lock_guard<std::mutex> lck(_imp->cb_mtx);
    _imp->on_read = std::move(cb);
}

void Socket::setOnErr(onErrCB cb) {
    std::lock_guard<std::mutex> lck(_imp->cb_mtx);
    _imp->on_err = std::move(cb);
}

void Socket::setOnFlush(onFlushCB cb) {
    std::lock_guard<std::mutex> lck(_imp->cb_mtx);
    _imp->on_flush = std::move(cb);
}

void Socket::setOnSendOverflow(onOverflowCB cb) {
    std::lock_guard<std::mutex> lck(_imp->cb_mtx);
    _imp->on_overflow = std::move(cb);
}

void Socket::startRead() {
    _poller->async([imp = _imp]() { imp->startRead(); });
}

ssize_t Socket::send(Buffer::Ptr buf) {
    std::vector<Buffer::Ptr> bufs;
    bufs.emplace_back(std::move(buf));
    return _imp->send(std::move(bufs));
}

ssize_t Socket::send(std::vector<Buffer::Ptr> &&bufs) {
    auto ret = _imp->send(std::move(bufs));
    // Imp::send moves accepted buffers out one by one and leaves a refused list untouched;
    // clearing gives the caller an empty vector in both cases.
    bufs.clear();
    return ret;
}

ssize_t Socket::send(std::string data) {
    return send(std::make_shared<BufferLikeString>(std::move(data)));
}

// Applies to later sends; data already queued beyond a lowered limit is not dropped.
void Socket::setSendLimit(size_t max_bytes, size_t max_packets) {
    _imp->max_bytes = max_bytes;
    _imp->max_packets = max_packets;
}

// Includes the batch being written, which is subtracted when its write completes.
size_t Socket::getSendQueueBytes() const {
    return _imp->queued_bytes;
}

size_t Socket::getSendQueuePackets() const {
    return _imp->queued_packets;
}

// Queued output is discarded; safeShutdown is the call that lets it drain first.
void Socket::shutdown(const SockException &err) {
    _poller->async([imp = _imp, err]() { imp->emitErr(err); });
}

void Socket::safeShutdown(const SockException &err, uint64_t timeout_ms) {
    _poller->async([imp = _imp, err, timeout_ms]() { imp->safeShutdown(err, timeout_ms); });
}

// True before the connection is made as well, since it tells whether the socket was closed and not
// whether it is connected.
bool Socket::alive() const {
    return !_imp->closed;
}

// 0 allows direct writes. Another value makes sends wait up to that many milliseconds to be
// joined; a window already running keeps its old length.
void Socket::setMergeWindow(uint32_t ms) {
    _imp->merge_ms = ms;
}

void Socket::setNoDelay(bool on) {
    // Needs an open socket: the error from a call made before connect has opened it is ignored,
    // and the option stays unset.
    _poller->async([imp = _imp, on]() {
        boost::system::error_code ignored;
        imp->sock.set_option(tcp::no_delay(on), ignored);
    });
}

// Returns a copy made under addr_mtx, because onConnected may be assigning the string on the
// poller thread.
std::string Socket::get_local_ip() {
    std::lock_guard<std::mutex> lck(_imp->addr_mtx);
    return _imp->local_ip;
}

uint16_t Socket::get_local_port() {
    std::lock_guard<std::mutex> lck(_imp->addr_mtx);
    return _imp->local_port;
}

std::string Socket::get_peer_ip() {
    std::lock_guard<std::mutex> lck(_imp->addr_mtx);
    return _imp->peer_ip;
}

uint16_t Socket::get_peer_port() {
    std::lock_guard<std::mutex> lck(_imp->addr_mtx);
    return _imp->peer_port;
}

} // namespace toolkit
