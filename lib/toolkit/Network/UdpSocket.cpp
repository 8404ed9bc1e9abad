#include "toolkit/Network/UdpSocket.h"
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/uio.h>
#include <shared_mutex>
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/logger.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace toolkit {

namespace {

constexpr size_t kDatagramBufferSize = 64 * 1024;
// Datagrams taken per wake-up; a busy socket then yields to the others on its poller.
constexpr unsigned kBatch = 16;

bool transientErrno(int err) {
    return err == ECONNREFUSED || err == ECONNRESET || err == EHOSTUNREACH || err == ENETUNREACH || err == EINTR;
}

// Receive slots shared by every socket of one poller thread; a slot still held by a reader after
// its callback is replaced before the next receive.
struct ReceiveSlots {
    BufferRaw::Ptr bufs[kBatch];
    sockaddr_storage addrs[kBatch];
    iovec iovs[kBatch];
    mmsghdr msgs[kBatch];

    void prepare() {
        for (unsigned i = 0; i < kBatch; ++i) {
            if (!bufs[i] || bufs[i].use_count() > 1) {
                bufs[i] = BufferRaw::create(kDatagramBufferSize);
            }
            iovs[i].iov_base = bufs[i]->data();
            iovs[i].iov_len = kDatagramBufferSize;
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

} // namespace

struct UdpSocket::Imp : public std::enable_shared_from_this<UdpSocket::Imp> {
    explicit Imp(asio::io_context &io) : sock(io) {}

    // Waits for the socket to become readable. The poller runs its io_context on one thread, so a
    // datagram that lands after the last read and before this wait is still seen by the next poll.
    void startReceive() {
        if (closed) {
            return;
        }
        sock.async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code &ec) {
            if (self->closed || ec == asio::error::operation_aborted) {
                return;
            }
            if (ec) {
                self->fail(ec);
                return;
            }
            self->readBatch();
        });
    }

    // Takes up to kBatch datagrams with one call; when the batch was full, more may be waiting and
    // the next batch is queued behind the poller's other work instead of read at once.
    void readBatch() {
        thread_local ReceiveSlots slots;
        int n;
        for (;;) {
            slots.prepare();
            n = ::recvmmsg(sock.native_handle(), slots.msgs, kBatch, MSG_DONTWAIT, nullptr);
            int err = n < 0 ? errno : 0;
            if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK) {
                break;
            }
            if (!transientErrno(err)) {
                fail(boost::system::error_code(err, boost::system::system_category()));
                return;
            }
            // ICMP reports of earlier sends and the like: keep receiving.
            DebugL << "udp receive error: " << std::system_category().message(err);
            if (closed) {
                return;
            }
        }
        std::shared_ptr<const onReadCB> cb;
        {
            std::lock_guard<std::mutex> lck(cb_mtx);
            cb = on_read;
        }
        for (int i = 0; i < n && !closed; ++i) {
            auto &msg = slots.msgs[i];
            if (msg.msg_hdr.msg_flags & MSG_TRUNC) {
                continue;
            }
            auto &buf = slots.bufs[i];
            buf->setSize(msg.msg_len);
            buf->data()[msg.msg_len] = '\0';
            if (cb && *cb) {
                (*cb)(buf, reinterpret_cast<const sockaddr *>(&slots.addrs[i]), msg.msg_hdr.msg_namelen);
            }
        }
        if (n == int(kBatch)) {
            asio::post(sock.get_executor(), [self = shared_from_this()]() {
                if (!self->closed) {
                    self->readBatch();
                }
            });
        } else {
            startReceive();
        }
    }

    // The receive loop cannot go on: report once and stop.
    void fail(const boost::system::error_code &ec) {
        WarnL << "udp socket on port " << local_port << " failed: " << ec.message();
        onErrCB cb;
        {
            std::lock_guard<std::mutex> lck(cb_mtx);
            cb = std::move(on_err);
            on_err = nullptr;
        }
        if (cb) {
            cb(SockException(Err_other, ec.message(), ec.value()));
        }
    }

    udp::socket sock;
    std::mutex cb_mtx;
    // shared so a batch takes it without copying the callable
    std::shared_ptr<const onReadCB> on_read;
    onErrCB on_err;
    std::atomic<bool> closed{false};
    // Native descriptor for sendTo from any thread; -1 once closed.
    std::shared_mutex fd_mtx;
    int fd = -1;
    bool v6 = false;
    std::atomic<uint16_t> local_port{0};
    std::string local_ip;
};

UdpSocket::Ptr UdpSocket::create(const EventPoller::Ptr &poller) {
    return Ptr(new UdpSocket(poller ? poller : EventPollerPool::Instance().getPoller()));
}

UdpSocket::UdpSocket(const EventPoller::Ptr &poller)
    : _poller(poller), _imp(std::make_shared<Imp>(poller->getIoContext())) {}

UdpSocket::~UdpSocket() {
    close();
}

void UdpSocket::bind(uint16_t port, const std::string &host, bool reuse_port) {
    auto addr = asio::ip::make_address(host.empty() ? "::" : host);
    udp::endpoint endpoint(addr, port);
    auto &sock = _imp->sock;
    boost::system::error_code ec;
    sock.open(endpoint.protocol(), ec);
    if (!ec && reuse_port) {
        sock.set_option(udp::socket::reuse_address(true), ec);
    }
    if (!ec && reuse_port) {
        sock.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
    }
    if (!ec && addr.is_v6()) {
        sock.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        sock.bind(endpoint, ec);
    }
    if (!ec) {
        sock.non_blocking(true, ec);
    }
    if (ec) {
        boost::system::error_code ignored;
        sock.close(ignored);
        throw std::system_error(ec.value(), std::system_category(),
                                "udp bind " + host + ":" + std::to_string(port) + " failed");
    }
    auto local = sock.local_endpoint(ec);
    {
        std::unique_lock<std::shared_mutex> lck(_imp->fd_mtx);
        _imp->fd = sock.native_handle();
        _imp->v6 = addr.is_v6();
        _imp->local_ip = local.address().to_string();
    }
    _imp->local_port = local.port();
    _poller->async([imp = _imp]() { imp->startReceive(); });
}

bool UdpSocket::setRecvBufSize(int size) {
    std::shared_lock<std::shared_mutex> lck(_imp->fd_mtx);
    return _imp->fd >= 0 && size > 0 && setsockopt(_imp->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0;
}

bool UdpSocket::setSendBufSize(int size) {
    std::shared_lock<std::shared_mutex> lck(_imp->fd_mtx);
    return _imp->fd >= 0 && size > 0 && setsockopt(_imp->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0;
}

void UdpSocket::setOnRead(onReadCB cb) {
    auto shared = cb ? std::make_shared<const onReadCB>(std::move(cb)) : nullptr;
    std::lock_guard<std::mutex> lck(_imp->cb_mtx);
    _imp->on_read = std::move(shared);
}

void UdpSocket::setOnErr(onErrCB cb) {
    std::lock_guard<std::mutex> lck(_imp->cb_mtx);
    _imp->on_err = std::move(cb);
}

bool UdpSocket::sendTo(const Buffer::Ptr &buf, const struct sockaddr *addr, socklen_t addr_len) {
    if (!buf || !addr) {
        return false;
    }
    std::shared_lock<std::shared_mutex> lck(_imp->fd_mtx);
    if (_imp->fd < 0) {
        return false;
    }
    sockaddr_in6 mapped;
    if (_imp->v6 && addr->sa_family == AF_INET) {
        // A dual-stack socket reaches IPv4 peers through mapped addresses.
        auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        memset(&mapped, 0, sizeof(mapped));
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = in->sin_port;
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        memcpy(mapped.sin6_addr.s6_addr + 12, &in->sin_addr, 4);
        addr = reinterpret_cast<const sockaddr *>(&mapped);
        addr_len = sizeof(mapped);
    }
    ssize_t n = ::sendto(_imp->fd, buf->data(), buf->size(), MSG_DONTWAIT | MSG_NOSIGNAL, addr, addr_len);
    return n == ssize_t(buf->size());
}

bool UdpSocket::sendTo(const Buffer::Ptr &buf, const std::string &host, uint16_t port) {
    sockaddr_storage storage;
    socklen_t len;
    if (!SockUtil::make_sockaddr(host, port, storage, len)) {
        return false;
    }
    return sendTo(buf, reinterpret_cast<const sockaddr *>(&storage), len);
}

uint16_t UdpSocket::get_local_port() const {
    return _imp->local_port;
}

std::string UdpSocket::get_local_ip() const {
    std::shared_lock<std::shared_mutex> lck(_imp->fd_mtx);
    return _imp->local_ip;
}

void UdpSocket::close() {
    if (_imp->closed.exchange(true)) {
        return;
    }
    _poller->async([imp = _imp]() {
        std::unique_lock<std::shared_mutex> lck(imp->fd_mtx);
        boost::system::error_code ignored;
        imp->sock.close(ignored);
        imp->fd = -1;
        std::lock_guard<std::mutex> cb_lck(imp->cb_mtx);
        imp->on_read = nullptr;
        imp->on_err = nullptr;
    });
}

} // namespace toolkit
