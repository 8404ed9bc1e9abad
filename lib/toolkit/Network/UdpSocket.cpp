/*
 * Sends and receives UDP datagrams directly through system calls, with the poller thread's
 * UdpReadGroup announcing input. bind opens the descriptor and registers it on the poller;
 * onReadable then receives in batches and hands each datagram to the read callback. Sends run on
 * the calling thread and hold fd_mtx shared, so they can overlap while close, which takes it
 * exclusively, cannot pull the descriptor from under them. The shared Imp is captured by posted
 * tasks and so outlives the UdpSocket until they have run.
 */
#include "toolkit/Network/UdpSocket.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <shared_mutex>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include "toolkit/Network/UdpReadGroup.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/logger.h"

namespace toolkit {

namespace {

// A UDP payload is at most 65527 bytes, so any datagram fits with room for the terminator that
// deliver() writes.
constexpr size_t kDatagramBufferSize = 64 * 1024;
// Datagrams taken per call, and calls per turn; a busy socket then yields to the others on its
// poller.
constexpr unsigned kBatch = 16;
// With 16 datagrams per call, one turn takes at most 512 from a socket.
constexpr unsigned kMaxBatches = 32;

// Datagrams in one segmented send: the whole must stay below the 64 KiB of one IP datagram.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// Errors that concern one peer, one route or an interrupted call and leave the socket usable;
// receive() carries on after them, and any other error except an empty queue ends receiving.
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
            // A count above 1 means a reader kept the buffer; writing into it again would change
            // data the reader still uses.
            if (!bufs[i] || bufs[i].use_count() > 1) {
                bufs[i] = BufferRaw::create(kDatagramBufferSize);
            }
            iovs[i].iov_base = bufs[i]->data();
            iovs[i].iov_len = kDatagramBufferSize;
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_name = &addrs[i];
            // recvmmsg overwrites the name length with the actual one, so the full size is
            // restored before each call.
            msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

} // namespace

struct UdpSocket::Imp : public UdpReadGroup::Member, public std::enable_shared_from_this<UdpSocket::Imp> {
    explicit Imp(boost::asio::io_context &io) : io(io) {}
    ~Imp() override {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // On the poller thread.
    void startReceive() {
        // close() may have run before this posted task. The group gets a weak pointer and does not
        // keep the socket alive.
        if (!closed && !UdpReadGroup::ofThisThread(io).add(fd, weak_from_this())) {
            fail(errno);
        }
    }

    void stopReceive() { UdpReadGroup::ofThisThread(io).remove(fd); }

    // Takes what is waiting, kBatch datagrams per call, up to kMaxBatches calls; the group comes
    // back for the rest.
    void onReadable() override {
        // The slots can be shared because sockets of one thread are read one after another, and
        // held buffers are replaced in prepare().
        thread_local ReceiveSlots slots;
        for (unsigned batch = 0; batch < kMaxBatches && !closed; ++batch) {
            int n = receive(slots);
            if (n > 0) {
                deliver(slots, n);
            }
            // A short batch means the queue was empty for now; this also covers 0 and the -1 of an
            // ended socket.
            if (n < int(kBatch)) {
                return;
            }
        }
    }

    // Fills the slots: the number of datagrams, 0 when none wait, -1 when receiving has ended.
    int receive(ReceiveSlots &slots) {
        for (;;) {
            slots.prepare();
            int n = ::recvmmsg(fd, slots.msgs, kBatch, MSG_DONTWAIT, nullptr);
            int err = n < 0 ? errno : 0;
            if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK) {
                return std::max(n, 0);
            }
            if (!transientErrno(err)) {
                // Leaves the group before reporting, otherwise the level-triggered set would
                // announce the same broken socket every turn.
                stopReceive();
                fail(err);
                return -1;
            }
            // ICMP reports of earlier sends and the like: keep receiving.
            DebugL << "udp receive error: " << std::system_category().message(err);
            if (err != EINTR) {
                unreachable(err);
            }
            // The callback just run may have closed the socket.
            if (closed) {
                return -1;
            }
        }
    }

    void deliver(ReceiveSlots &slots, int n) {
        // Taken once per batch: a callback replaced meanwhile serves the next batch, and this one
        // stays alive until its calls are done.
        std::shared_ptr<const onReadCB> cb;
        {
            std::lock_guard<std::mutex> lck(cb_mtx);
            cb = on_read;
        }
        // Checked per datagram, so closing from inside the callback drops the rest of the batch.
        for (int i = 0; i < n && !closed; ++i) {
            auto &msg = slots.msgs[i];
            // A cut datagram is dropped whole; it would also fill the slot and leave no room for
            // the terminator.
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
    }

    // The receive loop cannot go on: report once and stop.
    void fail(int err) {
        auto text = std::system_category().message(err);
        WarnL << "udp socket on port " << local_port << " failed: " << text;
        onErrCB cb;
        {
            std::lock_guard<std::mutex> lck(cb_mtx);
            // Moved out under the lock, so a second failure finds nothing to call; the call itself
            // comes after unlocking, so the callback may set callbacks without a deadlock.
            cb = std::move(on_err);
            on_err = nullptr;
        }
        if (cb) {
            cb(SockException(Err_other, text, err));
        }
    }

    bool hearsUnreachable() {
        std::lock_guard<std::mutex> lck(cb_mtx);
        return on_unreachable != nullptr;
    }

    void unreachable(int err) {
        std::shared_ptr<const std::function<void(int)>> cb;
        {
            std::lock_guard<std::mutex> lck(cb_mtx);
            cb = on_unreachable;
        }
        if (cb && *cb) {
            (*cb)(err);
        }
    }

    boost::asio::io_context &io;
    // Guards the three callbacks below; they are copied or moved out under it and called without
    // it.
    std::mutex cb_mtx;
    std::shared_ptr<const std::function<void(int)>> on_unreachable;
    // shared so a batch takes it without copying the callable
    std::shared_ptr<const onReadCB> on_read;
    onErrCB on_err;
    std::atomic<bool> closed{false};
    // The descriptor, for sendTo from any thread; -1 once closed. Asio never sees it: its reactor
    // would wake the poller for every datagram.
    std::shared_mutex fd_mtx;
    int fd = -1;
    // Set together with fd under fd_mtx; tells the send path to map IPv4 peers.
    bool v6 = false;
    // cleared when the kernel or the route refuses segmentation offload: separate datagrams then
    std::atomic<bool> segment_offload{true};
    std::atomic<uint16_t> local_port{0};
    std::string local_ip;
};

UdpSocket::Ptr UdpSocket::create(const EventPoller::Ptr &poller) {
    return Ptr(new UdpSocket(poller ? poller : EventPollerPool::Instance().getPoller()));
}

UdpSocket::UdpSocket(const EventPoller::Ptr &poller)
    : _poller(poller), _imp(std::make_shared<Imp>(poller->getIoContext())) {}

UdpSocket::~UdpSocket() {
    // Only posts the cleanup; the descriptor is closed later on the poller.
    close();
}

void UdpSocket::bind(uint16_t port, const std::string &host, bool reuse_port) {
    sockaddr_storage addr;
    socklen_t addr_len;
    if (!SockUtil::make_sockaddr(host.empty() ? "::" : host, port, addr, addr_len)) {
        throw std::system_error(EINVAL, std::system_category(), "udp bind " + host + ": not a numeric address");
    }
    bool v6 = addr.ss_family == AF_INET6;
    int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1, off = 0;
    // Each step below runs only if the ones before succeeded, so errno still belongs to the first
    // failure. The options come before ::bind because they decide how the address may be bound.
    bool ok = fd >= 0;
    ok = ok && (!reuse_port || (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                                setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0));
    ok = ok && (!v6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), addr_len) == 0;
    // Read back from the system, which picks the port when 0 was asked for.
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    ok = ok && getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) == 0;
    if (!ok) {
        // Saved first, since ::close may change errno.
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::system_error(err, std::system_category(), "udp bind " + host + ":" + std::to_string(port) + " failed");
    }
    {
        // Exclusive, so a sender on another thread sees the descriptor and its address family
        // change together.
        std::unique_lock<std::shared_mutex> lck(_imp->fd_mtx);
        _imp->fd = fd;
        _imp->v6 = v6;
        _imp->local_ip = SockUtil::inet_ntoa(reinterpret_cast<sockaddr *>(&local));
    }
    _imp->local_port = SockUtil::inet_port(reinterpret_cast<sockaddr *>(&local));
    // The group belongs to the poller thread, so registration has to happen there.
    _poller->async([imp = _imp]() { imp->startReceive(); });
}

bool UdpSocket::setRecvBufSize(int size) {
    // Held during the call so that the poller cannot close the descriptor and the system reuse its
    // number meanwhile.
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

void UdpSocket::setOnUnreachable(std::function<void(int err)> cb) {
    // An empty function becomes a null pointer, which is what hearsUnreachable() tests.
    auto shared = cb ? std::make_shared<const std::function<void(int)>>(std::move(cb)) : nullptr;
    std::lock_guard<std::mutex> lck(_imp->cb_mtx);
    _imp->on_unreachable = std::move(shared);
}

namespace {

// A dual-stack socket reaches IPv4 peers through mapped addresses.
const sockaddr *peerAddress(bool v6, const sockaddr *addr, socklen_t &addr_len, sockaddr_in6 &mapped) {
    if (!v6 || addr->sa_family != AF_INET) {
        return addr;
    }
    auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    memset(&mapped, 0, sizeof(mapped));
    // The mapped form is ten zero bytes, two 0xff bytes and the four IPv4 bytes. The port is
    // copied as it is, both fields being in network order.
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = in->sin_port;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    memcpy(mapped.sin6_addr.s6_addr + 12, &in->sin_addr, 4);
    // The length grows with the address type. The result points into mapped, which the caller must
    // keep until the send is done.
    addr_len = sizeof(mapped);
    return reinterpret_cast<const sockaddr *>(&mapped);
}

// One send of the datagrams of `segment` bytes in data, cut by the kernel (or the device).
bool sendSegmented(int fd, const char *data, size_t size, size_t segment, const sockaddr *addr, socklen_t addr_len) {
    iovec iov{const_cast<char *>(data), size};
    // Room for one control message with padding, aligned as the header requires; cmsg_len below
    // counts the message without the trailing padding.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr *>(addr);
    msg.msg_namelen = addr_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // Fits 16 bits: sendLocked comes here only with more than one segment in at most 65000 bytes,
    // so a segment is below that.
    const uint16_t gso_size = uint16_t(segment);
    memcpy(CMSG_DATA(cm), &gso_size, sizeof(gso_size));
    return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size);
}

// errno of a failed send; a short datagram send sets none.
int lastError() {
    return errno ? errno : EIO;
}

// The same datagrams one by one.
bool sendEach(int fd, const char *data, size_t size, size_t segment, const sockaddr *addr, socklen_t addr_len) {
    // For 2500 bytes in segments of 1000 this sends 1000, 1000 and 500. It stops at the first
    // failure; datagrams before it have already gone out.
    for (size_t off = 0; off < size; off += segment) {
        const size_t n = std::min(segment, size - off);
        if (::sendto(fd, data + off, n, MSG_DONTWAIT | MSG_NOSIGNAL, addr, addr_len) != ssize_t(n)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool UdpSocket::connect(const struct sockaddr *addr, socklen_t addr_len) {
    std::shared_lock<std::shared_mutex> lck(_imp->fd_mtx);
    if (_imp->fd < 0 || !addr) {
        return false;
    }
    sockaddr_in6 mapped;
    addr = peerAddress(_imp->v6, addr, addr_len, mapped);
    // On a datagram socket this sends nothing: it fixes the default peer and makes the kernel
    // accept datagrams from that peer only.
    return ::connect(_imp->fd, addr, addr_len) == 0;
}

bool UdpSocket::sendTo(const Buffer::Ptr &buf, const struct sockaddr *addr, socklen_t addr_len) {
    // The segment equals the whole buffer, so one datagram results; the minimum of 1 lets an empty
    // buffer pass the zero-segment check and go out as an empty datagram.
    return buf && sendSegments(buf->data(), buf->size(), std::max<size_t>(buf->size(), 1), addr, addr_len);
}

bool UdpSocket::sendSegments(const char *data, size_t size, size_t segment, const struct sockaddr *addr,
                             socklen_t addr_len) {
    if ((!data && size) || !addr || !segment) {
        return false;
    }
    const int err = sendLocked(data, size, segment, addr, addr_len);
    // A send that takes the peer's ICMP report takes it from the receive path: pass it on there.
    if (err && err != EINTR && transientErrno(err) && _imp->hearsUnreachable()) {
        // Posted rather than called here, so the callback runs on the poller thread like those
        // from the receive path, even when the sender is another thread.
        _poller->async([imp = _imp, err]() {
            if (!imp->closed) {
                imp->unreachable(err);
            }
        });
    }
    return err == 0;
}

int UdpSocket::sendLocked(const char *data, size_t size, size_t segment, const sockaddr *addr, socklen_t addr_len) {
    // Held over all chunks, so the descriptor stays the same from the first to the last.
    std::shared_lock<std::shared_mutex> lck(_imp->fd_mtx);
    if (_imp->fd < 0) {
        return EBADF;
    }
    sockaddr_in6 mapped;
    addr = peerAddress(_imp->v6, addr, addr_len, mapped);
    const int fd = _imp->fd;
    if (size <= segment) {
        return ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, addr, addr_len) == ssize_t(size) ? 0 : lastError();
    }
    // Whole segments only, so that just the last datagram of the data can be short. Segments of
    // 1200 bytes give 65000 / 1200 = 54 per chunk, or 64800 bytes; segments of 100 bytes stop at
    // 64, or 6400 bytes. A segment above 65000 gives a chunk of one, which is sent without
    // offload.
    const size_t chunk = segment * std::min(kMaxSegments, std::max<size_t>(1, kMaxSegmentedBytes / segment));
    while (size) {
        const size_t n = std::min(size, chunk);
        bool sent = false;
        // A remainder of one segment or less needs no cutting and goes through sendEach.
        if (n > segment && _imp->segment_offload) {
            sent = sendSegmented(fd, data, n, segment, addr, addr_len);
            const int err = sent ? 0 : errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || transientErrno(err)) {
                return err; // the socket is full or the peer unreachable: so would separate sends be
            }
            if (!sent) {
                // Stays off for this socket from here on; the refused chunk itself is sent one by
                // one just below.
                _imp->segment_offload = false;
                DebugL << "udp socket on port " << _imp->local_port << ": no segmentation offload ("
                       << std::system_category().message(err) << "), datagrams go one by one";
            }
        }
        if (!sent && !sendEach(fd, data, n, segment, addr, addr_len)) {
            // Chunks sent before the failure are not taken back, so an error can follow a partial
            // send.
            return lastError();
        }
        data += n;
        size -= n;
    }
    return 0;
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
    // The first caller does the work and later ones return. The flag stops delivery at once,
    // before the posted task has closed the descriptor.
    if (_imp->closed.exchange(true)) {
        return;
    }
    _poller->async([imp = _imp]() {
        // Waits for sends in progress; those that come later find -1 and return EBADF.
        std::unique_lock<std::shared_mutex> lck(imp->fd_mtx);
        if (imp->fd >= 0) {
            // Leaves the group while the descriptor number is still valid and still ours.
            imp->stopReceive();
            ::close(imp->fd);
            imp->fd = -1;
        }
        // Taken inside fd_mtx; code that needs both locks must keep this order. Clearing the
        // callbacks releases whatever they captured, even while Imp is still referenced.
        std::lock_guard<std::mutex> cb_lck(imp->cb_mtx);
        imp->on_read = nullptr;
        imp->on_err = nullptr;
        imp->on_unreachable = nullptr;
    });
}

} // namespace toolkit
