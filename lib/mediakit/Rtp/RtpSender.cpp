/*
 * Sends the frames of one stream to a single peer as RTP over UDP, active TCP or passive TCP, and
 * can feed RTP coming back from that peer into an RtpProcess. startSend picks the transport and
 * reports the local port; tracks then select a PS packer or a single-track encoder, and frames
 * from the ring pass through it into sendPackets. The callbacks of sockets and timers hold weak
 * references, so they do not keep the sender alive. Failures while running end in onErr, which
 * sets _closed; the frame, receive and timer paths check that flag.
 */
#include "mediakit/Rtp/RtpSender.h"

#include "mediakit/Common/config.h"
#include "mediakit/Rtp/AudioRtp.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/RtcpPacket.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "mediakit/Rtp/UdpPeer.h"
#include "mediakit/Util/PollerPosters.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include <netdb.h>

using namespace toolkit;

namespace mediakit {

namespace {

constexpr uint64_t kReportIntervalMs = 5000;
constexpr int kPortPairAttempts = 8;
constexpr uint64_t kUnreachableGapMs = 3000;

// Tries the host as a literal address first, so a name lookup, which blocks the calling thread,
// happens for real names alone. The first address found is used, and the port is filled in when
// that address is converted again.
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

// The peer that connects to a passive sender.
class PassivePeerSession : public Session {
public:
    using Session::Session;
    std::function<void(const SockException &)> on_err;
    std::function<void(const Buffer::Ptr &)> on_data;
    void onRecv(const Buffer::Ptr &buf) override {
        if (on_data) {
            on_data(buf);
        }
    }
    void onError(const SockException &err) override {
        if (on_err) {
            on_err(err);
        }
    }
};

} // namespace

// Accepts plain decimal digits up to 4294967295. The limit of 10 characters keeps the sum at or
// below 9999999999, which fits 64 bits, so the range check after the loop sees the true value. On
// failure ssrc is left unchanged.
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

// The reader goes first, so no new frame is delivered while the packer, timers and sockets are
// being taken down.
RtpSender::~RtpSender() {
    _reader.reset();
    if (_timer) {
        _timer->cancel();
    }
    if (_accept_timer) {
        _accept_timer->cancel();
    }
    if (_udp_sock) {
        _udp_sock->close();
    }
    if (_rtcp_sock) {
        _rtcp_sock->close();
    }
    if (_tcp_sock) {
        // The handlers are cleared before the shutdown so that closing the socket does not call
        // back into an object being destroyed.
        _tcp_sock->setOnErr(nullptr);
        _tcp_sock->setOnRead(nullptr);
        _tcp_sock->safeShutdown(SockException(Err_shutdown, "rtp sending stopped"));
    }
    stopReceive(SockException(Err_shutdown, "rtp sending stopped"));
}

// Failures reach the caller through cb with port 0. The SSRC is checked before anything is opened,
// and receiving starts before the transport so that the TCP paths know whether they need a framer
// for incoming data.
void RtpSender::startSend(const MediaSourceEvent::SendRtpArgs &args, const MediaSourceEvent::SendRtpCB &cb) {
    registerDefaultConfig();
    _args = args;
    _udp = args.is_udp;
    if (!parseSsrc(args.ssrc, _ssrc)) {
        cb(0, SockException(Err_other, "invalid ssrc: " + args.ssrc));
        return;
    }
    if (args.use_ps) {
        // Capturing this is enough here, because the packer belongs to the sender and is destroyed
        // with it.
        _packer = std::make_unique<PsRtpPacker>(
            _ssrc, args.pt,
            [this](const char *data, size_t size, size_t packet_size) { sendPackets(data, size, packet_size); });
    }
    if (!args.recv_stream_id.empty()) {
        auto err = startReceive();
        if (!err.empty()) {
            cb(0, SockException(Err_other, err));
            return;
        }
    }
    try {
        if (args.is_udp) {
            startUdp(cb);
        } else if (!args.passive) {
            startTcpActive(cb);
        } else {
            startTcpPassive(cb);
        }
    } catch (std::exception &ex) {
        // A failed bind or listen can arrive as an exception; going through fail also takes the
        // receive process registered above out of the table again.
        fail(cb, SockException(Err_other, ex.what()));
    }
}

void RtpSender::fail(const MediaSourceEvent::SendRtpCB &cb, const SockException &ex) {
    stopReceive(ex);
    cb(0, ex);
}

void RtpSender::startUdp(const MediaSourceEvent::SendRtpCB &cb) {
    if (!resolve(_args.dst_url, _args.dst_port, _peer, _peer_len) ||
        !resolve(_args.dst_url, uint16_t(_args.dst_port + 1), _peer_rtcp, _peer_rtcp_len)) {
        fail(cb, SockException(Err_dns, "can not resolve " + _args.dst_url));
        return;
    }
    _peer_ip = SockUtil::inet_ntoa(reinterpret_cast<sockaddr *>(&_peer));
    // RTCP on the next port up when it is free; otherwise reports leave from the RTP port
    for (int i = 0; i < kPortPairAttempts && !_rtcp_sock; ++i) {
        // Each round opens a new RTP socket, since the port obtained last time had no free
        // neighbour. With port 0 requested and 30000 assigned, RTCP tries 30001; if that is taken,
        // both ports are chosen anew, up to 8 times.
        _udp_sock = UdpSocket::create(_poller);
        _udp_sock->bind(_args.src_port, "::", false);
        uint16_t port = _udp_sock->get_local_port();
        // 65535 has no next port: adding 1 would wrap to 0 and bind an arbitrary one.
        if (port != 65535) {
            auto rtcp = UdpSocket::create(_poller);
            try {
                rtcp->bind(uint16_t(port + 1), "::", false);
                _rtcp_sock = rtcp;
            } catch (std::exception &) {
            }
        }
        if (_args.src_port) {
            break; // a given port is kept
        }
    }
    std::weak_ptr<RtpSender> weak = shared_from_this();
    _udp_sock->setOnRead(ifAlive(weak, [](const Ptr &self, const Buffer::Ptr &buf, const sockaddr *addr, socklen_t) {
        self->onUdpRead(buf, addr, false);
    }));
    _udp_sock->setOnErr(ifAlive(weak, [](const Ptr &self, const SockException &ex) { self->onErr(ex); }));
    // connected, the socket hears the peer's ICMP reports: a peer that stays unreachable is gone. Only
    // with an RTCP socket of its own: connected, this one hears the peer's RTP port alone.
    if (_rtcp_sock && _udp_sock->connect(reinterpret_cast<sockaddr *>(&_peer), _peer_len)) {
        _udp_sock->setOnUnreachable(ifAlive(weak, [](const Ptr &self, int) {
            // Two clocks are kept: _unreachable_since marks the start of a run of reports,
            // _last_unreachable the newest one. onTick uses the second to end a run and the first
            // to judge how long it has lasted.
            if (!self->_unreachable) {
                self->_unreachable = true;
                self->_unreachable_since.resetTime();
            }
            self->_last_unreachable.resetTime();
        }));
    }
    if (_rtcp_sock) {
        _rtcp_sock->setOnRead(ifAlive(weak, [](const Ptr &self, const Buffer::Ptr &buf, const sockaddr *addr, socklen_t) {
            self->onUdpRead(buf, addr, true);
        }));
    }
    // Returning 0 ends the timer. _closed is read again after onTick because the tick itself can
    // stop the sender.
    _timer = _poller->doDelayTask(1000, ifAlive(weak, [](const Ptr &self) -> uint64_t {
        if (self->_closed) {
            return 0;
        }
        self->onTick();
        return self->_closed ? 0 : 1000;
    }));
    cb(_udp_sock->get_local_port(), SockException());
}

void RtpSender::startTcpActive(const MediaSourceEvent::SendRtpCB &cb) {
    std::weak_ptr<RtpSender> weak = shared_from_this();
    _tcp_sock = Socket::createSocket(_poller);
    auto sock = _tcp_sock;
    sock->setOnErr(ifAlive(weak, [](const Ptr &self, const SockException &ex) { self->onErr(ex); }));
    if (_recv) {
        // The framer cuts the TCP byte stream into packets for onPeerTcp. It is made only when a
        // stream is to be received; otherwise no read handler is set.
        _framer = std::make_unique<RtpTcpFramer>([this](const char *d, size_t n) { onPeerTcp(d, n); });
        sock->setOnRead(ifAlive(weak, [](const Ptr &self, const Buffer::Ptr &buf) {
            if (self->_framer) {
                self->_framer->input(buf->data(), buf->size());
            }
        }));
    }
    sock->connect(_args.dst_url, _args.dst_port, ifAlive(weak, [cb, sock](const Ptr &self, const SockException &ex) {
        if (ex) {
            // With the socket gone, inputFrame drops further frames instead of writing to a
            // connection that was never made.
            self->_tcp_sock.reset();
            self->fail(cb, ex);
            return;
        }
        sock->startRead();
        cb(sock->get_local_port(), ex);
    }), 5, "::", _args.src_port);
}

void RtpSender::startTcpPassive(const MediaSourceEvent::SendRtpCB &cb) {
    std::weak_ptr<RtpSender> weak = shared_from_this();
    _tcp_server = std::make_shared<TcpServer>(_poller);
    auto poller = _poller;
    _tcp_server->start<PassivePeerSession>(_args.src_port, "::", 4, [weak, poller](const std::shared_ptr<PassivePeerSession> &session) {
        auto sock = session->getSock();
        session->on_err = [weak, poller, sock](const SockException &ex) {
            // Posted to the sender's poller, where _tcp_sock may be compared. An error on a
            // connection other than the adopted one is ignored and does not stop the sending.
            poller->async(ifAlive(weak, [sock, ex](const Ptr &self) {
                if (self->_tcp_sock == sock) {
                    self->onErr(ex);
                }
            }));
        };
        // the session may live on another poller: its bytes are framed on ours
        session->on_data = [weak, poller, sock](const Buffer::Ptr &buf) {
            poller->async(ifAlive(weak, [sock, buf](const Ptr &self) {
                if (self->_tcp_sock == sock && self->_framer) {
                    self->_framer->input(buf->data(), buf->size());
                }
            }));
        };
        poller->async(ifAlive(weak, [sock](const Ptr &self) {
            if (self->_tcp_sock || self->_closed) {
                return; // one peer only
            }
            if (self->_accept_timer) {
                self->_accept_timer->cancel();
            }
            // From here inputFrame lets frames through; until a peer is adopted they are dropped,
            // not queued.
            self->_tcp_sock = sock;
            if (self->_recv) {
                // A raw pointer is used because the sender owns the framer; a shared pointer in
                // the callback would make the sender keep itself alive.
                auto *raw = self.get();
                self->_framer = std::make_unique<RtpTcpFramer>([raw](const char *d, size_t n) { raw->onPeerTcp(d, n); });
            }
        }));
    });
    // A close_delay_ms of 0 selects a wait of 5000 ms for the peer to connect.
    uint32_t wait_ms = _args.close_delay_ms ? _args.close_delay_ms : 5000;
    _accept_timer = _poller->doDelayTask(wait_ms, ifAlive(weak, [](const Ptr &self) -> uint64_t {
        if (!self->_tcp_sock) {
            self->onErr(SockException(Err_timeout, "wait for tcp connection timeout"));
        }
        return 0;
    }));
    // Success is reported as soon as the port is listening, before any peer has connected. If none
    // comes in time, that is told later through onErr.
    cb(_tcp_server->getPort(), SockException());
}

// Returns an error text, or an empty string on success. On an error _recv is still null, so
// stopReceive has nothing to undo.
std::string RtpSender::startReceive() {
    auto &id = _args.recv_stream_id;
    if (!isSafeName(id)) {
        return "invalid recv_stream_id: " + id;
    }
    if (RtpSelector::Instance().getProcess(id, false)) {
        return "recv_stream_id is in use: " + id;
    }
    _recv = RtpProcess::create(id, _poller);
    // the received stream may end by itself (closed, publish refused); the sending goes on
    _recv->setOnDetach([id, ptr = _recv.get()](const SockException &) { RtpSelector::Instance().delProcess(id, ptr); });
    RtpSelector::Instance().addProcess(id, _recv);
    return "";
}

// Moving _recv out makes a second call do nothing. The detach callback is cleared before onDetach,
// since the table entry has already been removed here.
void RtpSender::stopReceive(const SockException &ex) {
    if (!_recv) {
        return;
    }
    auto process = std::move(_recv);
    RtpSelector::Instance().delProcess(_args.recv_stream_id, process.get());
    process->setOnDetach(nullptr);
    if (_poller->isCurrentThread()) {
        process->onDetach(ex);
    } else {
        // The task holds the process and not this sender, so it stays valid when posted from the
        // destructor.
        _poller->async([process, ex]() { process->onDetach(ex); }, false);
    }
}

// Datagrams are filtered by the peer's address. RTP must also come from its RTP port, while RTCP
// is accepted from any of its ports and on either socket, as reports may share the RTP port.
void RtpSender::onUdpRead(const Buffer::Ptr &buf, const sockaddr *addr, bool rtcp_port) {
    if (_closed || SockUtil::inet_ntoa(addr) != _peer_ip) {
        return;
    }
    if (!rtcp_port && _recv && SockUtil::inet_port(addr) == _args.dst_port) {
        RtpHeader rtp;
        if (parseRtp(buf->data(), buf->size(), rtp)) {
            if (!_udp_peer) {
                // Built once and reused, so the process is given the same peer object with every
                // packet.
                _udp_peer = std::make_shared<UdpPeer>(_peer_ip, _args.dst_port, _udp_sock->get_local_ip(), _udp_sock->get_local_port());
            }
            onPeerRtp(rtp, _udp_peer);
            return;
        }
    }
    RtcpInfo info;
    if (parseRtcp(buf->data(), buf->size(), info)) {
        // From the first report on, silence counts as the peer having gone, even without
        // udp_rtcp_timeout.
        _peer_sends_rtcp = true;
        _last_rtcp.resetTime();
    }
}

void RtpSender::onPeerTcp(const char *data, size_t len) {
    RtpHeader rtp;
    if (parseRtp(data, len, rtp)) {
        onPeerRtp(rtp, _tcp_sock);
    }
}

void RtpSender::onPeerRtp(const RtpHeader &rtp, const std::shared_ptr<SockInfo> &peer) {
    if (_recv && !_closed) {
        _recv->inputRtp(rtp, peer);
    }
}

void RtpSender::onTick() {
    if (_packets && (!_reported || _last_report.elapsedTime() >= kReportIntervalMs)) {
        // The timestamp is carried forward from the last packet to the present, so that it matches
        // the NTP time beside it: 40 ms after the last send at a 90000 Hz clock, 3600 is added.
        uint32_t stamp = _last_stamp + uint32_t(_last_send.elapsedTime() * _clock_rate / 1000);
        auto sr = makeRtcpSr(_ssrc, ntpNow(), stamp, _packets, _octets, _args.ssrc);
        auto &sock = _rtcp_sock ? _rtcp_sock : _udp_sock;
        sock->sendTo(std::make_shared<BufferLikeString>(std::move(sr)), reinterpret_cast<sockaddr *>(&_peer_rtcp), _peer_rtcp_len);
        if (!_reported) {
            _last_rtcp.resetTime(); // the peer's time to answer starts with our first report
        }
        _reported = true;
        _last_report.resetTime();
    }
    const auto timeout_ms = mINI::Instance().get(RtpProxy::kTimeoutSec).as<uint64_t>() * 1000;
    // A peer that has sent RTCP and falls silent is gone; with udp_rtcp_timeout, so is one that never
    // answers our reports.
    if ((_args.udp_rtcp_timeout || _peer_sends_rtcp) && _last_rtcp.elapsedTime() > timeout_ms) {
        onErr(SockException(Err_timeout, "no rtcp from the peer"));
        return;
    }
    // ICMP reports come for the packets sent, a few a second at most: a pause in them means the peer
    // can be reached again.
    if (_unreachable && _last_unreachable.elapsedTime() > kUnreachableGapMs) {
        _unreachable = false;
    }
    if (_unreachable && _unreachable_since.elapsedTime() > timeout_ms) {
        onErr(SockException(Err_other, "peer unreachable"));
    }
}

// The PS packer takes every permitted track at once. Without it tracks are only collected, and
// addTrackCompleted picks the one to send.
void RtpSender::addTrack(const Track::Ptr &track) {
    if (!_packer) {
        _tracks.push_back(track);
        return;
    }
    if (_args.only_audio && track->getTrackType() != TrackAudio) {
        return;
    }
    _packer->addTrack(track);
}

void RtpSender::addTrackCompleted() {
    if (_packer) {
        return;
    }
    Track::Ptr video, audio;
    for (auto &t : _tracks) {
        // The first track of each kind wins and later ones are ignored. Video is preferred over
        // audio unless only_audio is set.
        auto &slot = t->getTrackType() == TrackVideo ? video : audio;
        if (!slot) {
            slot = t;
        }
    }
    _tracks.clear();
    auto track = (_args.only_audio || !video) ? audio : video;
    if (!track) {
        WarnL << "rtp sender " << _args.ssrc << ": no track to send";
        return;
    }
    // Called in the audio cases alone, where the cast to AudioTrack holds; for a video track it
    // would be invalid.
    auto rate = [&]() { return uint32_t(std::static_pointer_cast<AudioTrack>(track)->getAudioSampleRate()); };
    switch (track->getCodecId()) {
    case CodecH264: _encoder = std::make_unique<NalRtpEncoder>(NalCodec::H264, _ssrc, _args.pt); break;
    case CodecH265: _encoder = std::make_unique<NalRtpEncoder>(NalCodec::H265, _ssrc, _args.pt); break;
    case CodecAAC: _encoder = std::make_unique<AacRtpEncoder>(_ssrc, rate(), _args.pt); break;
    case CodecG711A:
    case CodecG711U: _encoder = std::make_unique<G711RtpEncoder>(_ssrc, _args.pt, rate()); break;
    // Leaving _encoder null makes inputFrame discard the frames, so the sender stays open but
    // sends no media.
    default: WarnL << "rtp sender " << _args.ssrc << ": no payload format for " << track->getCodecName(); return;
    }
    _es_codec = track->getCodecId();
    _clock_rate = _encoder->clockRate();
    // Each call hands over one packet, so the total size and the packet size are equal.
    _encoder->setOutput([this](const char *pkt, size_t size, bool) { sendPackets(pkt, size, size); });
}

void RtpSender::attachRing(const FrameRing::Ptr &ring) {
    auto poller = _poller;
    // senders on one poller share one wake-up per frame
    _reader = ring->attach(postOn(poller), true, poller.get(), laterOn(poller));
    // the reader calls back only while this sender lives
    _reader->setOwner(weak_from_this());
    // The raw this relies on the owner set just above and on the destructor releasing the reader.
    _reader->setReadCB([this](const Frame::Ptr &frame) {
        inputFrame(frame);
        return true;
    });
    _reader->setDetachCB([this]() { onErr(SockException(Err_other, "rtp sender fell behind the stream")); });
}

void RtpSender::inputFrame(const Frame::Ptr &frame) {
    if (_closed) {
        return;
    }
    if (!_udp && !_tcp_sock) {
        return; // passive TCP: nobody connected yet
    }
    if (_packer) {
        _packer->inputFrame(frame);
        return;
    }
    // The codec check drops frames of the tracks that were not picked, since the ring can carry
    // several. The prefix check keeps a frame shorter than its own prefix away from the encoder.
    if (_encoder && frame->getCodecId() == _es_codec && frame->prefixSize() <= frame->size()) {
        _encoder->inputFrame(*frame);
    }
}

// Takes a run of RTP packets laid end to end, each packet_size long except that the last may be
// shorter. For 3000 bytes at 1400 there are 3 packets, the last starting at 2800 with 200 bytes.
void RtpSender::sendPackets(const char *data, size_t size, size_t packet_size) {
    if (!size) {
        return;
    }
    // figures of the sender reports
    const size_t count = (size + packet_size - 1) / packet_size;
    auto last = reinterpret_cast<const uint8_t *>(data) + (count - 1) * packet_size;
    _packets += uint32_t(count);
    // The 12-byte RTP header of each packet is not payload: 3000 bytes in 3 packets count as 2964
    // octets.
    _octets += uint32_t(size - 12 * count);
    // Bytes 4 to 7 of an RTP header hold the timestamp in network order; the last packet's is the
    // newest, and the next sender report starts from it.
    _last_stamp = uint32_t(last[4]) << 24 | uint32_t(last[5]) << 16 | uint32_t(last[6]) << 8 | last[7];
    _last_send.resetTime();
    if (_udp) {
        _udp_sock->sendSegments(data, size, packet_size, reinterpret_cast<sockaddr *>(&_peer), _peer_len);
        return;
    }
    // RFC 4571 length in front of each packet, all in one write
    std::string framed;
    framed.reserve(size + 2 * count);
    for (size_t off = 0; off < size; off += packet_size) {
        const size_t n = std::min(packet_size, size - off);
        // High byte first, and the length does not count these two bytes: 1400 is written as 0x05
        // 0x78.
        framed.push_back(char(n >> 8));
        framed.push_back(char(n & 0xff));
        framed.append(data + off, n);
    }
    if (_tcp_sock && _tcp_sock->send(std::make_shared<BufferLikeString>(std::move(framed))) < 0) {
        onErr(SockException(Err_other, "tcp send queue full or socket closed"));
    }
}

void RtpSender::onErr(const SockException &ex) {
    if (_closed) {
        return;
    }
    // Set before anything else, so an error raised while the receiving side is being stopped
    // returns at once and the close callback runs no more than once.
    _closed = true;
    WarnL << "rtp sender " << _args.ssrc << " stopped: " << ex;
    stopReceive(ex);
    if (auto cb = std::move(_on_close)) {
        cb(ex);
    }
}

} // namespace mediakit
