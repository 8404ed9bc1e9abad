#include "mediakit/Rtp/RtpSender.h"

#include "mediakit/Rtp/RtpPacket.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Util/logger.h"

#include <netdb.h>

using namespace toolkit;

namespace mediakit {

namespace {

bool resolve(const std::string &host, uint16_t port, sockaddr_storage &out, socklen_t &len) {
    if (SockUtil::make_sockaddr(host, port, out, len)) {
        return true;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        return false;
    }
    auto ip = SockUtil::inet_ntoa(res->ai_addr);
    freeaddrinfo(res);
    return SockUtil::make_sockaddr(ip, port, out, len);
}

// The peer that connects to a passive sender; it only ever receives our packets.
class PassivePeerSession : public Session {
public:
    using Session::Session;
    std::function<void(const SockException &)> on_err;
    void onRecv(const Buffer::Ptr &) override {}
    void onError(const SockException &err) override {
        if (on_err) {
            on_err(err);
        }
    }
};

} // namespace

bool parseSsrc(const std::string &text, uint32_t &ssrc) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xffffffffull) {
        return false;
    }
    ssrc = uint32_t(v);
    return true;
}

RtpSender::RtpSender(EventPoller::Ptr poller) : _poller(std::move(poller)) {}

RtpSender::~RtpSender() {
    _reader.reset();
    if (_accept_timer) {
        _accept_timer->cancel();
    }
    if (_udp_sock) {
        _udp_sock->close();
    }
    if (_tcp_sock) {
        _tcp_sock->setOnErr(nullptr);
        _tcp_sock->safeShutdown(SockException(Err_shutdown, "rtp sending stopped"));
    }
}

void RtpSender::startSend(const MediaSourceEvent::SendRtpArgs &args, const MediaSourceEvent::SendRtpCB &cb) {
    _args = args;
    _udp = args.is_udp;
    uint32_t ssrc = 0;
    if (!parseSsrc(args.ssrc, ssrc)) {
        cb(0, SockException(Err_other, "invalid ssrc: " + args.ssrc));
        return;
    }
    _packer = std::make_unique<PsRtpPacker>(ssrc, args.pt, [this](std::string &&pkt, bool) { sendPacket(std::move(pkt)); });
    if (!args.use_ps) {
        cb(0, SockException(Err_other, "only PS over RTP is supported"));
        return;
    }
    if (!args.recv_stream_id.empty()) {
        cb(0, SockException(Err_other, "receiving on a sending connection is not supported"));
        return;
    }
    std::weak_ptr<RtpSender> weak = shared_from_this();
    try {
        if (args.is_udp) {
            if (!resolve(args.dst_url, args.dst_port, _peer, _peer_len)) {
                cb(0, SockException(Err_dns, "can not resolve " + args.dst_url));
                return;
            }
            _udp_sock = UdpSocket::create(_poller);
            _udp_sock->bind(args.src_port, "::", false);
            _udp_sock->setOnErr([weak](const SockException &ex) {
                if (auto self = weak.lock()) {
                    self->onErr(ex);
                }
            });
            cb(_udp_sock->get_local_port(), SockException());
            return;
        }
        if (!args.passive) {
            _tcp_sock = Socket::createSocket(_poller);
            auto sock = _tcp_sock;
            sock->setOnErr([weak](const SockException &ex) {
                if (auto self = weak.lock()) {
                    self->onErr(ex);
                }
            });
            sock->connect(args.dst_url, args.dst_port, [weak, cb, sock](const SockException &ex) {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (ex) {
                    self->_tcp_sock.reset();
                    cb(0, ex);
                    return;
                }
                sock->startRead();
                cb(sock->get_local_port(), ex);
            }, 5, "::", args.src_port);
            return;
        }
        // passive: the peer connects to us
        _tcp_server = std::make_shared<TcpServer>(_poller);
        auto poller = _poller;
        _tcp_server->start<PassivePeerSession>(args.src_port, "::", 4, [weak, poller](const std::shared_ptr<PassivePeerSession> &session) {
            session->on_err = [weak, poller](const SockException &ex) {
                poller->async([weak, ex]() {
                    if (auto self = weak.lock()) {
                        self->onErr(ex);
                    }
                });
            };
            auto sock = session->getSock();
            poller->async([weak, sock]() {
                auto self = weak.lock();
                if (!self || self->_tcp_sock) {
                    return; // one peer only
                }
                if (self->_accept_timer) {
                    self->_accept_timer->cancel();
                }
                self->_tcp_sock = sock;
            });
        });
        uint32_t wait_ms = args.close_delay_ms ? args.close_delay_ms : 5000;
        _accept_timer = _poller->doDelayTask(wait_ms, [weak]() -> uint64_t {
            if (auto self = weak.lock(); self && !self->_tcp_sock) {
                self->onErr(SockException(Err_timeout, "wait for tcp connection timeout"));
            }
            return 0;
        });
        cb(_tcp_server->getPort(), SockException());
    } catch (std::exception &ex) {
        cb(0, SockException(Err_other, ex.what()));
    }
}

void RtpSender::addTrack(const Track::Ptr &track) {
    if (_args.only_audio && track->getTrackType() != TrackAudio) {
        return;
    }
    if (_packer) {
        _packer->addTrack(track);
    }
}

void RtpSender::attachRing(const FrameRing::Ptr &ring) {
    std::weak_ptr<RtpSender> weak = shared_from_this();
    auto poller = _poller;
    _reader = ring->attach([poller](std::function<void()> task) { poller->async(std::move(task), false); }, true);
    _reader->setReadCB([weak](const Frame::Ptr &frame) {
        if (auto self = weak.lock()) {
            self->inputFrame(frame);
        }
        return true;
    });
    _reader->setDetachCB([weak]() {
        if (auto self = weak.lock()) {
            self->onErr(SockException(Err_other, "rtp sender fell behind the stream"));
        }
    });
}

void RtpSender::inputFrame(const Frame::Ptr &frame) {
    if (_closed) {
        return;
    }
    if (!_udp && !_tcp_sock) {
        return; // passive TCP: nobody connected yet
    }
    _packer->inputFrame(frame);
}

void RtpSender::sendPacket(std::string &&pkt) {
    if (!_udp) {
        // RFC 4571 length in front
        size_t n = pkt.size();
        pkt.insert(0, 1, char(n & 0xff));
        pkt.insert(0, 1, char(n >> 8));
    }
    auto buf = std::make_shared<BufferLikeString>(std::move(pkt));
    if (_udp) {
        _udp_sock->sendTo(buf, reinterpret_cast<sockaddr *>(&_peer), _peer_len);
        return;
    }
    if (_tcp_sock && _tcp_sock->send(buf) < 0) {
        onErr(SockException(Err_other, "tcp send queue full or socket closed"));
    }
}

void RtpSender::onErr(const SockException &ex) {
    if (_closed) {
        return;
    }
    _closed = true;
    WarnL << "rtp sender " << _args.ssrc << " stopped: " << ex;
    if (auto cb = std::move(_on_close)) {
        cb(ex);
    }
}

} // namespace mediakit
