#include "mediakit/Rtp/RtpServer.h"

#include "mediakit/Rtp/RtcpPacket.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "mediakit/Rtp/RtpTcpSession.h"
#include "mediakit/Rtp/UdpPeer.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

using namespace toolkit;

namespace mediakit {

namespace {

// Ports handed out from rtp_proxy.port_range (re-use port lets the kernel give one port twice, so
// the kit keeps its own book).
class PortPool {
public:
    static PortPool &Instance() {
        static PortPool pool;
        return pool;
    }
    // Tries even ports of the range with fn until it returns true; returns the port or 0.
    uint16_t take(const std::function<bool(uint16_t)> &fn) {
        uint32_t lo = 30000, hi = 35000;
        auto range = mINI::Instance().get(RtpProxy::kPortRange);
        if (sscanf(range.c_str(), "%u-%u", &lo, &hi) != 2 || lo >= hi || hi > 65535) {
            lo = 30000;
            hi = 35000;
        }
        lo += lo & 1;
        std::lock_guard<std::mutex> lck(_mtx);
        uint32_t count = (hi - lo) / 2;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t port = lo + ((_cursor + i) % count) * 2;
            if (port + 1 > hi || _used.count(uint16_t(port))) {
                continue;
            }
            if (fn(uint16_t(port))) {
                _used.insert(uint16_t(port));
                _cursor = (_cursor + i + 1) % count;
                return uint16_t(port);
            }
        }
        return 0;
    }
    void give(uint16_t port) {
        std::lock_guard<std::mutex> lck(_mtx);
        _used.erase(port);
    }

private:
    std::mutex _mtx;
    std::set<uint16_t> _used;
    uint32_t _cursor = 0;
};

// A bound TCP socket that never listens keeps the port number ours: no other connection takes it
// as its local port, while our own connect out (SO_REUSEADDR too) still binds it. -1 and errno on
// failure.
int reserveTcpPort(uint16_t port, const std::string &ip) {
    sockaddr_storage addr;
    socklen_t len;
    if (!SockUtil::make_sockaddr(ip, port, addr, len)) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        int err = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        errno = err;
        return -1;
    }
    return fd;
}

// Whether no socket holds the RTP port and the RTCP port after it (nor the TCP port where the mode
// uses TCP): each is bound without re-use, which fails while any other socket, another process's
// re-use socket included, has the number.
bool portPairFree(uint16_t port, const std::string &ip, bool tcp) {
    std::vector<int> held;
    bool free = true;
    auto probe = [&](int type, uint16_t number) {
        sockaddr_storage addr;
        socklen_t len;
        if (!free || !SockUtil::make_sockaddr(ip, number, addr, len)) {
            free = false;
            return;
        }
        int fd = ::socket(addr.ss_family, type | SOCK_CLOEXEC, 0);
        free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
        if (fd >= 0) {
            held.push_back(fd);
        }
    };
    probe(SOCK_DGRAM, port);
    probe(SOCK_DGRAM, uint16_t(port + 1));
    if (tcp) {
        probe(SOCK_STREAM, port);
    }
    for (int fd : held) {
        ::close(fd);
    }
    return free;
}

std::string ssrcName(uint32_t ssrc) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%08X", ssrc);
    return buf;
}

} // namespace

RtpServer::~RtpServer() {
    if (_timer) {
        _timer->cancel();
    }
    if (_rtp_sock) {
        _rtp_sock->close();
    }
    if (_rtcp_sock) {
        _rtcp_sock->close();
    }
    if (_tcp_client) {
        _tcp_client->shutdown(SockException(Err_shutdown, "rtp server closed"));
    }
    _tcp_server.reset();
    if (_tcp_reserve >= 0) {
        ::close(_tcp_reserve);
    }
    if (_pooled_port) {
        PortPool::Instance().give(_port);
    }
    std::vector<RtpProcess::Ptr> processes;
    if (_process) {
        RtpSelector::Instance().delProcess(_stream_id, _process.get());
        processes.push_back(std::move(_process));
    }
    for (auto &kv : _by_ssrc) {
        RtpSelector::Instance().delProcess(kv.second->getStreamId(), kv.second.get());
        processes.push_back(std::move(kv.second));
    }
    // the processes (and their sources) end now, on their poller when possible
    for (auto &p : processes) {
        p->setOnDetach(nullptr);
        auto poller = p->getPoller();
        if (poller && !poller->isCurrentThread()) {
            poller->async([p = std::move(p)]() mutable { p.reset(); }, false);
        }
    }
}

void RtpServer::bindPorts(uint16_t port, const std::string &ip, bool reuse) {
    auto rtp = UdpSocket::create(_poller);
    try {
        rtp->bind(port, ip, reuse);
    } catch (std::exception &ex) {
        throw std::runtime_error("创建rtp端口 " + ip + ":" + std::to_string(port) + " 失败:" + ex.what());
    }
    auto rtcp = UdpSocket::create(_poller);
    try {
        rtcp->bind(uint16_t(rtp->get_local_port() + 1), ip, reuse);
    } catch (std::exception &ex) {
        rtp->close();
        throw std::runtime_error("创建rtcp端口 " + ip + ":" + std::to_string(port + 1) + " 失败:" + ex.what());
    }
    int reserve = -1;
    if (_tcp_mode == ACTIVE) {
        reserve = reserveTcpPort(rtp->get_local_port(), ip);
        if (reserve < 0) {
            std::string err = strerror(errno);
            rtp->close();
            rtcp->close();
            throw std::runtime_error("创建rtp端口 " + ip + ":" + std::to_string(port) + " 失败:" + err);
        }
    }
    TcpServer::Ptr tcp;
    if (_tcp_mode == PASSIVE) {
        tcp = std::make_shared<TcpServer>(_poller);
        std::weak_ptr<RtpServer> weak = shared_from_this();
        auto poller = _poller;
        try {
            // sessions may live on other pollers: their packets come to ours
            tcp->start<RtpTcpSession>(rtp->get_local_port(), ip, 1024, [weak, poller](const std::shared_ptr<RtpTcpSession> &session) {
                session->setReceiver(poller, ifAlive(weak, [](const Ptr &self, const char *data, size_t len,
                                                              const std::shared_ptr<SockInfo> &peer) { self->onRtp(data, len, peer); }));
            });
        } catch (std::exception &ex) {
            rtp->close();
            rtcp->close();
            throw std::runtime_error("创建rtp端口 " + ip + ":" + std::to_string(port) + " 失败:" + ex.what());
        }
    }
    rtp->setRecvBufSize(4 * 1024 * 1024);
    _rtp_sock = rtp;
    _rtcp_sock = rtcp;
    _tcp_server = tcp;
    _tcp_reserve = reserve;
    _port = rtp->get_local_port();
}

void RtpServer::start(uint16_t local_port, const std::string &stream_id, TcpMode tcp_mode, const char *local_ip,
                      bool re_use_port, uint32_t ssrc, bool only_audio) {
    registerDefaultConfig();
    if (tcp_mode == ACTIVE && stream_id.empty()) {
        throw std::runtime_error("tcp主动模式时stream_id不能为空");
    }
    if (!stream_id.empty() && !isSafeName(stream_id)) {
        throw std::runtime_error("invalid stream_id: " + stream_id);
    }
    _stream_id = stream_id;
    _tcp_mode = tcp_mode;
    _re_use_port = re_use_port;
    _ssrc = ssrc;
    _only_audio = only_audio;
    _local_ip = local_ip ? local_ip : "::";
    _poller = EventPollerPool::Instance().getPoller();
    if (local_port) {
        bindPorts(local_port, _local_ip, re_use_port);
    } else {
        std::string last_error;
        auto port = PortPool::Instance().take([&](uint16_t p) {
            // with re-use the kernel would let us share a port another process holds
            if (re_use_port && !portPairFree(p, _local_ip, tcp_mode != NONE)) {
                last_error = "创建rtp端口 " + _local_ip + ":" + std::to_string(p) + " 失败:in use";
                return false;
            }
            try {
                bindPorts(p, _local_ip, re_use_port);
                return true;
            } catch (std::exception &ex) {
                last_error = ex.what();
                return false;
            }
        });
        if (!port) {
            throw std::runtime_error(last_error.empty() ? "创建rtp端口 " + _local_ip + ":0 失败:no free port" : last_error);
        }
        _pooled_port = true;
    }

    std::weak_ptr<RtpServer> weak = shared_from_this();
    auto local_ip_str = _local_ip;
    auto port = _port;
    // the peer's description is made again only when the sender's address changes
    auto last_addr = std::make_shared<std::pair<sockaddr_storage, std::shared_ptr<SockInfo>>>();
    _rtp_sock->setOnRead(ifAlive(weak, [local_ip_str, port, last_addr](const Ptr &self, const Buffer::Ptr &buf,
                                                                       const sockaddr *addr, socklen_t len) {
        if (!last_addr->second || memcmp(&last_addr->first, addr, std::min<size_t>(len, sizeof(sockaddr_storage))) != 0) {
            memset(&last_addr->first, 0, sizeof(sockaddr_storage));
            memcpy(&last_addr->first, addr, std::min<size_t>(len, sizeof(sockaddr_storage)));
            last_addr->second = std::make_shared<UdpPeer>(SockUtil::inet_ntoa(addr), SockUtil::inet_port(addr), local_ip_str, port);
        }
        self->onRtp(buf->data(), buf->size(), last_addr->second);
    }));
    _rtcp_sock->setOnRead(ifAlive(weak, [](const Ptr &self, const Buffer::Ptr &buf, const sockaddr *addr, socklen_t len) {
        self->onRtcp(buf->data(), buf->size(), addr, len);
    }));
    if (!_stream_id.empty()) {
        _process = RtpProcess::create(_stream_id, _poller);
        _process->setOnlyAudio(only_audio);
        _process->setOnDetach(ifAlive(weak, [](const Ptr &self, const SockException &) { self->detach(); }));
        RtpSelector::Instance().addProcess(_stream_id, _process);
    }
    _timer = _poller->doDelayTask(1000, ifAlive(weak, [](const Ptr &self) -> uint64_t {
        if (self->_detached) {
            return 0;
        }
        self->checkTimeout();
        return 1000;
    }));
    InfoL << "rtp server started: " << _local_ip << ":" << _port << ", stream " << _stream_id << ", tcp mode " << tcp_mode;
}

void RtpServer::onRtp(const char *data, size_t len, const std::shared_ptr<SockInfo> &peer) {
    RtpHeader rtp;
    if (!parseRtp(data, len, rtp)) {
        return;
    }
    uint32_t want = _ssrc;
    if (want && rtp.ssrc != want) {
        if (_ssrc_mismatch++ % 1000 == 0) {
            WarnL << "ssrc mismatch on port " << _port << ": " << rtp.ssrc << " != " << want;
        }
        return;
    }
    RtpProcess::Ptr process = _process;
    if (!process) {
        auto &slot = _by_ssrc[rtp.ssrc];
        if (!slot) {
            auto name = ssrcName(rtp.ssrc);
            slot = RtpProcess::create(name, _poller);
            slot->setOnlyAudio(_only_audio);
            auto ssrc = rtp.ssrc;
            slot->setOnDetach(ifAlive(shared_from_this(), [ssrc](const Ptr &self, const SockException &) {
                auto it = self->_by_ssrc.find(ssrc);
                if (it != self->_by_ssrc.end()) {
                    RtpSelector::Instance().delProcess(it->second->getStreamId(), it->second.get());
                    self->_by_ssrc.erase(it);
                }
            }));
            RtpSelector::Instance().addProcess(name, slot);
        }
        process = slot;
    }
    process->inputRtp(rtp, peer);
}

void RtpServer::onRtcp(const char *data, size_t len, const sockaddr *addr, socklen_t addr_len) {
    RtcpInfo info;
    if (!parseRtcp(data, len, info) || !info.has_sr) {
        return;
    }
    uint32_t want = _ssrc;
    if (want && info.sr_ssrc != want) {
        return;
    }
    RtpProcess::Ptr process = _process;
    if (!process) {
        auto it = _by_ssrc.find(info.sr_ssrc);
        if (it == _by_ssrc.end()) {
            return;
        }
        process = it->second;
    }
    auto rr = process->onSenderReport(info);
    if (!rr.empty()) {
        _rtcp_sock->sendTo(std::make_shared<BufferLikeString>(std::move(rr)), addr, addr_len);
    }
}

void RtpServer::connectToServer(const std::string &url, uint16_t port, const std::function<void(const SockException &ex)> &cb) {
    if (_tcp_mode != ACTIVE) {
        cb(SockException(Err_other, "仅支持tcp主动模式"));
        return;
    }
    std::weak_ptr<RtpServer> weak = shared_from_this();
    _poller->async([weak, url, port, cb]() {
        // the caller hears of a server closed meanwhile
        auto self = weak.lock();
        if (!self) {
            cb(SockException(Err_other, "rtp server closed"));
            return;
        }
        if (self->_tcp_client) {
            self->_tcp_client->shutdown(SockException(Err_shutdown, "reconnect"));
        }
        auto sock = Socket::createSocket(self->_poller);
        self->_tcp_client = sock;
        auto framer = std::make_shared<RtpTcpFramer>(
            ifAlive(weak, [sock](const Ptr &self, const char *d, size_t n) { self->onRtp(d, n, sock); }));
        sock->setOnRead([framer](const Buffer::Ptr &buf) { framer->input(buf->data(), buf->size()); });
        sock->connect(url, port, [weak, sock, cb](const SockException &ex) {
            if (!ex) {
                sock->startRead();
            } else if (auto self = weak.lock(); self && self->_tcp_client == sock) {
                self->_tcp_client.reset();
            }
            cb(ex);
        }, 5, self->_local_ip, self->_port);
    });
}

void RtpServer::setOnDetach(std::function<void()> cb) {
    std::lock_guard<std::mutex> lck(_detach_mtx);
    _on_detach = std::move(cb);
}

void RtpServer::checkTimeout() {
    if (_process) {
        if (!_process->alive()) {
            WarnL << "rtp timeout: " << _stream_id << " on port " << _port;
            uint16_t port = _port;
            int mode = _tcp_mode;
            bool reuse = _re_use_port;
            uint32_t ssrc = _ssrc;
            NoticeCenter::Instance().emitEvent(KBroadcastRtpServerTimeout, port, _stream_id, mode, reuse, ssrc);
            _process->onDetach(SockException(Err_timeout, "rtp timeout"));
        }
        return;
    }
    for (auto it = _by_ssrc.begin(); it != _by_ssrc.end();) {
        if (it->second->alive()) {
            ++it;
            continue;
        }
        // a stream of the shared port timed out: its owner hears of it as of a port of its own
        auto process = it->second;
        uint32_t ssrc = it->first;
        RtpSelector::Instance().delProcess(process->getStreamId(), process.get());
        it = _by_ssrc.erase(it);
        WarnL << "rtp timeout: " << process->getStreamId() << " on shared port " << _port;
        uint16_t port = _port;
        int mode = _tcp_mode;
        bool reuse = _re_use_port;
        NoticeCenter::Instance().emitEvent(KBroadcastRtpServerTimeout, port, process->getStreamId(), mode, reuse, ssrc);
        process->onDetach(SockException(Err_timeout, "rtp timeout"));
    }
}

void RtpServer::detach() {
    // the stream ends now; the owner drops the server through the callback
    _detached = true;
    if (_process) {
        RtpSelector::Instance().delProcess(_stream_id, _process.get());
    }
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lck(_detach_mtx);
        cb = std::move(_on_detach);
    }
    if (cb) {
        cb();
    }
}

} // namespace mediakit
