#include "toolkit/Network/UdpSocket.h"
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <shared_mutex>
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/logger.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace toolkit {

namespace {

constexpr size_t kDatagramBufferSize = 64 * 1024;

bool transientError(const boost::system::error_code &ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
           ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
           ec == asio::error::message_size || ec == asio::error::would_block || ec == asio::error::interrupted;
}

} // namespace

struct UdpSocket::Imp : public std::enable_shared_from_this<UdpSocket::Imp> {
    explicit Imp(asio::io_context &io) : sock(io) {}

    void startReceive() {
        if (closed) {
            return;
        }
        if (!buf || buf.use_count() > 1) {
            buf = BufferRaw::create(kDatagramBufferSize);
        }
        sock.async_receive_from(asio::buffer(buf->data(), buf->getCapacity()), sender,
                                [self = shared_from_this()](const boost::system::error_code &ec, size_t n) {
                                    if (self->closed || ec == asio::error::operation_aborted) {
                                        return;
                                    }
                                    if (ec && !transientError(ec)) {
                                        self->fail(ec);
                                        return;
                                    }
                                    if (ec) {
                                        // ICMP reports of earlier sends and the like: keep receiving.
                                        DebugL << "udp receive error: " << ec.message();
                                    } else {
                                        self->buf->setSize(n);
                                        self->buf->data()[n] = '\0';
                                        onReadCB cb;
                                        {
                                            std::lock_guard<std::mutex> lck(self->cb_mtx);
                                            cb = self->on_read;
                                        }
                                        if (cb) {
                                            cb(self->buf, self->sender.data(), socklen_t(self->sender.size()));
                                        }
                                    }
                                    self->startReceive();
                                });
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
    udp::endpoint sender;
    BufferRaw::Ptr buf;
    std::mutex cb_mtx;
    onReadCB on_read;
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
    std::lock_guard<std::mutex> lck(_imp->cb_mtx);
    _imp->on_read = std::move(cb);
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
