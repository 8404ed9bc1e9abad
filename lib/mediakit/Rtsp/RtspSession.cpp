/*
 * Serves one RTSP connection, as a player or as a publisher. onRecv() cuts the input into requests
 * and interleaved packets; requests go to the handlers, packets to the demuxer. A player goes from
 * DESCRIBE through the optional login and the source lookup to SETUP and PLAY, after which the
 * ring's frames leave over TCP or UDP. A publisher goes through ANNOUNCE, SETUP and RECORD, and
 * its packets reach the muxer through the demuxer. While an answer from outside is pending,
 * _waiting holds back further input, so each path that ends the wait has to resume it.
 */
#include "mediakit/Rtsp/RtspSession.h"

#include "mediakit/Common/PublishAdmission.h"
#include "mediakit/Common/config.h"
#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Server/ServerConfig.h"
#include "mediakit/Rtp/AudioRtp.h"
#include "mediakit/Rtsp/RtspAuth.h"
#include "mediakit/Server/SessionInvoker.h"
#include "mediakit/Util/RandomText.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/RtcpPacket.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include <random>
#include <strings.h>

using namespace toolkit;

namespace mediakit {

namespace {
// Names the codes whose wording is particular to RTSP here and leaves the rest to the general
// status table.
const char *rtspStatus(int code) {
    switch (code) {
        case 406:
            return "Not Acceptable";
        case 454:
            return "Session Not Found";
        case 455:
            return "Method Not Valid in This State";
        case 461:
            return "Unsupported Transport";
        case 501:
            return "Not Implemented";
        default:
            return statusText(code);
    }
}

// "a-b" of a transport parameter; false when absent or malformed.
bool transportPair(const std::string &transport, const char *key, int &a, int &b) {
    auto pos = transport.find(key);
    if (pos == std::string::npos) return false;
    return sscanf(transport.c_str() + pos + strlen(key), "%d-%d", &a, &b) == 2 && a >= 0 && a < 65536 && b >= 0 &&
           b < 65536;
}

}  // namespace

RtspSession::RtspSession(const Socket::Ptr &sock)
    : Session(sock), PublisherEvent(static_cast<Session &>(*this)), _splitter(kMaxBodySize) {}

RtspSession::~RtspSession() {
    // A track carried over TCP has no sockets, hence the null checks.
    for (auto &t : _tracks) {
        if (t.rtp_sock) t.rtp_sock->close();
        if (t.rtcp_sock) t.rtcp_sock->close();
    }
}

// A null buffer means "go on with what the splitter still holds"; that is how input resumes after
// a wait. The loop tests _waiting before each piece, so a request sent early stays queued until
// the one before it has been answered.
void RtspSession::onRecv(const Buffer::Ptr &buf) {
    _alive.resetTime();
    if (buf) {
        _bytes += buf->size();
        _splitter.input(buf->data(), buf->size());
    }
    while (!_waiting) {
        RtspPiece piece;
        try {
            piece = _splitter.next(_parser);
        } catch (const std::exception &ex) {
            WarnL << "bad rtsp request from " << get_peer_ip() << ": " << ex.what();
            // The number still held belongs to an earlier request, and echoing it would make this
            // 400 look like the answer to that one.
            _cseq.clear();
            reply(400);
            safeShutdown(SockException(Err_other, ex.what()));
            // Drops the remaining bytes so that nothing more is parsed from a connection that is
            // being closed.
            _splitter.clear();
            return;
        }
        switch (piece.kind) {
            case RtspPiece::None:
                return;
            case RtspPiece::TooLarge:
                reply(413);
                safeShutdown(SockException(Err_other, "rtsp body too large"));
                _splitter.clear();
                return;
            case RtspPiece::Interleaved:
                // Packets that arrive before RECORD are consumed but not passed on.
                if (_recording) {
                    for (size_t i = 0; i < _tracks.size(); ++i) {
                        if (_tracks[i].interleaved == piece.channel) onRtp(i, piece.data, piece.size);
                        if (_tracks[i].interleaved + 1 == piece.channel) onRtcp(i, piece.data, piece.size);
                    }
                }
                break;
            case RtspPiece::Message:
                onRequest(piece.body);
                break;
        }
    }
}

void RtspSession::reply(int code, const StrCaseMap &headers, const std::string &body) {
    std::string out = "RTSP/1.0 " + std::to_string(code) + " " + rtspStatus(code) + "\r\n";
    if (!_cseq.empty()) out += "CSeq: " + _cseq + "\r\n";
    out += "Server: gbs\r\n";
    // Once SETUP has made a session id, later replies carry it, unless the caller supplies a
    // Session header of its own. The 60 s told to the client is also the least time onManager()
    // grants a playing session.
    if (!_session_id.empty() && !headers.count("Session")) out += "Session: " + _session_id + ";timeout=60\r\n";
    for (auto &kv : headers) out += kv.first + ": " + kv.second + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    send(std::move(out));
}

void RtspSession::onRequest(const std::string &body) {
    _cseq = _parser["CSeq"];
    // Only one to nine digits are accepted. The value is echoed in the reply, and a malformed one
    // is cleared first so that the 400 goes out without it.
    if (_cseq.empty() || _cseq.find_first_not_of("0123456789") != std::string::npos || _cseq.size() > 9) {
        _cseq.clear();
        reply(400);
        safeShutdown(SockException(Err_other, "bad CSeq"));
        _splitter.clear();
        return;
    }
    const auto &m = _parser.method();
    if (m == "OPTIONS") {
        reply(200,
              {{"Public",
                "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, ANNOUNCE, RECORD, GET_PARAMETER, SET_PARAMETER"}});
    } else if (m == "DESCRIBE") {
        handleDescribe();
    } else if (m == "ANNOUNCE") {
        handleAnnounce(body);
    } else if (m == "SETUP") {
        handleSetup();
    } else if (m == "PLAY") {
        handlePlay();
    } else if (m == "RECORD") {
        handleRecord();
    } else if (m == "PAUSE") {
        // Only the reader is stopped. The tracks keep their transport, so a later PLAY can start
        // again without a new SETUP.
        _player.stop();
        _playing = false;
        reply(200);
    } else if (m == "TEARDOWN") {
        reply(200);
        safeShutdown(SockException(Err_shutdown, "teardown"));
    } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
        reply(200);
    } else {
        reply(501);
    }
}

// Fills _info, which the later events and source lookups use, from the URL of a DESCRIBE or
// ANNOUNCE. On false _info may be partly filled, so callers have to reject the request.
bool RtspSession::parseUrl(const std::string &url) {
    _info = MediaInfo();
    // the request's parameters travel with it into every event
    if (!_info.parse(_parser.params().empty() ? url : url + "?" + _parser.params()) || _info.app.empty() ||
        _info.stream.empty())
        return false;
    _info.schema = "rtsp";
    // a SETUP URL names a track below the stream: keep only app/stream
    auto slash = _info.stream.find('/');
    // "cam1/track0" becomes "cam1".
    if (slash != std::string::npos) _info.stream.resize(slash);
    // Kept without the query, because the DESCRIBE reply appends a slash and clients resolve the
    // track names against it.
    _content_base = url.substr(0, url.find('?'));
    return isSafeName(_info.stream);
}

void RtspSession::handleDescribe() {
    if (_publishing || !parseUrl(_parser.url())) {
        reply(400);
        return;
    }
    // Has to be set before the event goes out: a listener may answer within the call, and its
    // resumeInput() would otherwise be undone afterwards.
    _waiting = true;
    auto session = std::static_pointer_cast<RtspSession>(shared_from_this());
    auto timeout = mINI::Instance().get(General::kPlayTimeoutMS).as<uint64_t>();
    // The last argument tells a time-out from an answer. The time-out values carry true, while the
    // wrapper handed to listeners passes false, so an empty realm from a listener means "no login"
    // and is not mistaken for silence.
    auto answer = makeSessionInvoker<std::string, bool>(
        session, timeout,
        ifAlive(session, [](const auto &self, const std::string &realm, const bool &timed_out) {
            if (timed_out) {
                self->reply(401);
                self->resumeInput();
            } else if (realm.empty()) {
                self->admitPlayer();
            } else {
                self->_realm = realm;
                self->authenticate();
            }
        }),
        std::make_tuple(std::string(), true));
    std::function<void(const std::string &)> invoker = [answer](const std::string &realm) { answer(realm, false); };
    if (!NoticeCenter::Instance().emitEvent(kBroadcastOnGetRtspRealm, std::as_const(_info), invoker,
                                            static_cast<SockInfo &>(*this))) {
        // With no listener for the event there is no realm, and the player goes on without a
        // login.
        invoker("");
    }
}

void RtspSession::resumeInput() {
    // The flag is cleared first, since onRecv() would otherwise return at once. When the answer
    // came within the handler, this call is nested in the outer onRecv() loop, which afterwards
    // simply finds the splitter drained.
    _waiting = false;
    onRecv(nullptr);
}

void RtspSession::challenge() {
    // Each challenge makes a new nonce, so a digest computed for an earlier one is refused from
    // here on.
    _nonce = randomText(32, kHexDigits);
    std::string realm;
    for (char c : _realm) {
        if (c != '"' && c != '\\' && c != '\r' && c != '\n') realm.push_back(c);
    }
    bool basic = mINI::Instance().get(Rtsp::kAuthBasic).as<bool>();
    reply(401, {{"WWW-Authenticate", basic ? "Basic realm=\"" + realm + "\""
                                           : "Digest realm=\"" + realm + "\", nonce=\"" + _nonce + "\""}});
    // The client answers a challenge with a new request on the same connection, so input has to
    // flow again.
    resumeInput();
}

void RtspSession::authenticate() {
    RtspCredentials cred;
    // A first request usually carries no credentials and ends here with a challenge. A Digest
    // answer must name the current realm and the nonce issued last; a Basic one has neither to
    // compare.
    if (!parseRtspAuthorization(_parser["Authorization"], cred) ||
        (!cred.basic && (cred.realm != _realm || _nonce.empty() || cred.nonce != _nonce))) {
        challenge();
        return;
    }
    auto session = std::static_pointer_cast<RtspSession>(shared_from_this());
    auto timeout = mINI::Instance().get(General::kPlayTimeoutMS).as<uint64_t>();
    auto method = _parser.method();
    // The password may arrive after this function has returned, so the callback holds copies of
    // the credentials and the method. A time-out counts as a failed login and leads to a fresh
    // challenge.
    auto answer = makeSessionInvoker<bool, std::string, bool>(
        session, timeout,
        ifAlive(session, [cred, method](const auto &self, const bool &encrypted, const std::string &passwd,
                                        const bool &timed_out) {
            if (timed_out || !checkRtspCredentials(cred, self->_realm, method, encrypted, passwd)) {
                WarnL << "rtsp authentication of " << cred.user << " failed from " << self->get_peer_ip();
                self->challenge();
                return;
            }
            self->admitPlayer();
        }),
        std::make_tuple(false, std::string(), true));
    std::function<void(bool, const std::string &)> invoker = [answer](bool encrypted, const std::string &passwd) {
        answer(encrypted, passwd, false);
    };
    // Basic asks the listener for the plain password. Digest leaves it free to answer with a
    // hashed one, which it marks through the invoker's first argument.
    const bool must_no_encrypt = cred.basic;
    if (!NoticeCenter::Instance().emitEvent(kBroadcastOnRtspAuth, std::as_const(_info), std::as_const(_realm),
                                            std::as_const(cred.user), must_no_encrypt, invoker,
                                            static_cast<SockInfo &>(*this))) {
        // nobody knows a password
        challenge();
    }
}

// Runs the play check and then the source lookup, either of which may answer later. Input stays
// held back until the last callback, and each outcome, refusal or success, replies first and then
// resumes it.
void RtspSession::admitPlayer() {
    auto session = std::static_pointer_cast<RtspSession>(shared_from_this());
    checkPlayAuth(_info, session, ifAlive(session, [](const std::shared_ptr<RtspSession> &self, const std::string &err) {
        if (!err.empty()) {
            self->reply(401);
            self->resumeInput();
            return;
        }
        MediaSource::findAsync(self->_info, self, ifAlive(self, [](const auto &self, const MediaSource::Ptr &src) {
            auto rtsp = std::dynamic_pointer_cast<RingSource<RtspFrame::Ptr>>(src);
            // The cast yields null both when no source was found and when the one found doesn't
            // carry RTSP frames, so one 404 covers the two cases.
            if (!rtsp) {
                self->reply(404);
                self->resumeInput();
                return;
            }
            auto sdp = rtsp->header();
            // The tracks are rebuilt in SDP order. addFrame() uses a packet's track number as an
            // index into them, so this order must be the one the source numbers its tracks by.
            self->_tracks.clear();
            try {
                for (auto &t : parseSdp(sdp)) self->_tracks.emplace_back().sdp = t;
            } catch (const std::exception &) {
                self->reply(500);
                self->resumeInput();
                return;
            }
            // Only a weak reference is held, so a client that describes a stream and never plays
            // it doesn't keep the source alive. SETUP and PLAY therefore check whether it has
            // expired.
            self->_play_src = rtsp;
            self->reply(200, {{"Content-Base", self->_content_base + "/"}, {"Content-Type", "application/sdp"}}, sdp);
            self->resumeInput();
        }));
    }));
}

void RtspSession::handleAnnounce(const std::string &body) {
    if (_playing || _publishing || !parseUrl(_parser.url())) {
        reply(400);
        return;
    }
    std::vector<SdpTrack> tracks;
    try {
        tracks = parseSdp(body);
    } catch (const std::exception &) {
        reply(400);
        return;
    }
    _demuxer = std::make_unique<RtspDemuxer>(tracks);
    _tracks.clear();
    // Taken from the demuxer and not from the parsed SDP, because onRtp() and onRtcp() pass these
    // positions back to it as track numbers.
    for (auto &t : _demuxer->tracks()) _tracks.emplace_back().sdp = t;
    if (_tracks.empty()) {
        reply(406);
        return;
    }
    if (MediaSource::find("rtsp", _info.vhost, _info.app, _info.stream)) {
        reply(406, {{"Reason", "stream already publishing"}});
        return;
    }
    _waiting = true;
    auto session = shared_from_this();
    checkPublishAuth(MediaOriginType::rtsp_push, _info, session, getPoller(), session, [this](const std::string &err, const ProtocolOption &option) {
        _waiting = false;
        // The name is looked up again because another publisher may have taken it while the check
        // was pending. An empty error at this point means just that, and gives 406 instead of 401.
        if (!err.empty() || MediaSource::find("rtsp", _info.vhost, _info.app, _info.stream)) {
            reply(err.empty() ? 406 : 401);
            safeShutdown(SockException(Err_other, "publish refused"));
            return;
        }
        _publishing = true;
        auto self = std::static_pointer_cast<RtspSession>(shared_from_this());
        _muxer = std::make_shared<MultiMediaSourceMuxer>(_info, 0, option);
        // The aliasing constructor makes a pointer to the MediaSourceEvent base that shares the
        // session's reference count; a separate shared_ptr would delete the session a second time.
        _muxer->setMediaListener(std::shared_ptr<MediaSourceEvent>(self, static_cast<MediaSourceEvent *>(this)));
        _demuxer->start(_muxer);
        reply(200);
        // Takes up the requests, such as a SETUP sent early, that queued during the check. It
        // comes after the reply so that answers keep the order of the requests.
        onRecv(nullptr);
    });
}

int RtspSession::trackOfUrl(const std::string &url) const {
    for (size_t i = 0; i < _tracks.size(); ++i) {
        const auto &control = _tracks[i].sdp.control;
        if (control.empty()) continue;
        // Matches the control value as a whole or as the last path segment: for "track1",
        // ".../cam/track1" fits and ".../cam/mytrack1" doesn't, as no slash stands before it. The
        // longer-than test also keeps the index of that slash in range.
        if (url == control ||
            (url.size() > control.size() && url.compare(url.size() - control.size(), control.size(), control) == 0 &&
             url[url.size() - control.size() - 1] == '/')) {
            return int(i);
        }
    }
    // a single track may be set up with the stream URL itself
    return _tracks.size() == 1 ? 0 : -1;
}

void RtspSession::handleSetup() {
    int index = trackOfUrl(_parser.url());
    // SETUP needs a DESCRIBE or an accepted ANNOUNCE before it. An unknown track gives 404, a
    // known one without a live source or publisher 455.
    if (index < 0 || (_play_src.expired() && !_publishing)) {
        reply(index < 0 ? 404 : 455);
        return;
    }
    auto &track = _tracks[size_t(index)];
    const auto &transport = _parser["Transport"];
    // The id is made at the first SETUP and then shared by all tracks of the connection.
    if (_session_id.empty()) {
        // one generator per poller thread
        thread_local std::mt19937_64 rng(std::random_device{}());
        _session_id = std::to_string(rng() % 100000000000ull);
    }
    std::string answer;
    int a = 0, b = 0;
    if (transport.find("TCP") != std::string::npos) {
        // A channel is one byte on the wire. If the client names none or an unusable pair, the
        // track's own pair is offered: track 1 gets 2-3.
        if (!transportPair(transport, "interleaved=", a, b) || a > 255 || b > 255) {
            a = index * 2;
            b = a + 1;
        }
        // Only the first channel is stored; elsewhere RTCP is taken to be the one above it.
        track.interleaved = a;
        answer = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(a) + "-" + std::to_string(b);
    } else {
        // Without the client's ports there is nowhere to send, so the transport is refused.
        if (!transportPair(transport, "client_port=", a, b)) {
            reply(461);
            return;
        }
        try {
            track.rtp_sock = UdpSocket::create(getPoller());
            track.rtcp_sock = UdpSocket::create(getPoller());
            // Port 0 lets the system choose, and the choice is told to the client as server_port
            // below. Binding to the connection's local address makes packets leave from the
            // address the client connected to.
            track.rtp_sock->bind(0, get_local_ip());
            track.rtcp_sock->bind(0, get_local_ip());
        } catch (const std::exception &ex) {
            WarnL << "rtsp udp setup failed: " << ex.what();
            reply(500);
            return;
        }
        track.peer_rtp_port = uint16_t(a);
        track.peer_rtcp_port = uint16_t(b);
        // A publisher's media arrives on these sockets. Its RTP also resets the idle timer, as the
        // RTSP connection itself may stay silent while media flows over UDP.
        if (_publishing) {
            auto session = std::static_pointer_cast<RtspSession>(shared_from_this());
            size_t i = size_t(index);
            track.rtp_sock->setOnRead(
                ifAlive(session, [i](const auto &self, const Buffer::Ptr &buf, const struct sockaddr *, socklen_t) {
                    if (self->_recording) {
                        self->_alive.resetTime();
                        self->_bytes += buf->size();
                        self->onRtp(i, reinterpret_cast<const uint8_t *>(buf->data()), buf->size());
                    }
                }));
            track.rtcp_sock->setOnRead(
                ifAlive(session, [i](const auto &self, const Buffer::Ptr &buf, const struct sockaddr *, socklen_t) {
                    if (self->_recording) self->onRtcp(i, reinterpret_cast<const uint8_t *>(buf->data()), buf->size());
                }));
        }
        answer = "RTP/AVP;unicast;client_port=" + std::to_string(a) + "-" + std::to_string(b) +
                 ";server_port=" + std::to_string(track.rtp_sock->get_local_port()) + "-" +
                 std::to_string(track.rtcp_sock->get_local_port());
    }
    // Reached only once the transport is ready; PLAY and addFrame() rely on this flag before they
    // touch a track's sockets or channel.
    track.setup = true;
    reply(200, {{"Transport", answer}});
}

void RtspSession::handlePlay() {
    if (_play_src.expired()) {
        reply(455);
        return;
    }
    bool any = false;
    for (auto &t : _tracks) any = any || t.setup;
    if (!any) {
        reply(455);
        return;
    }
    // The reply is sent before the reader starts, so that no media can precede it on a shared TCP
    // connection. A repeated PLAY is answered but attaches no second reader.
    reply(200, {{"Range", "npt=0.000-"}});
    if (!_player.playing()) startPlay();
}

void RtspSession::startPlay() {
    auto src = _play_src.lock();
    if (!src) return;
    _playing = true;
    _peer_ip = Session::get_peer_ip();
    _tcp_mask = 0;
    for (size_t i = 0; i < _tracks.size() && i < 32; ++i) {
        // Sets a bit for each track whose channels equal those stored in the frames. Channels 0-1
        // and 2-3 for tracks 0 and 1 give mask 3; with track 1 on 4-5 the mask is 1. The mask has
        // 32 bits, hence the bound.
        if (_tracks[i].setup && _tracks[i].interleaved == int(i * 2)) _tcp_mask |= 1u << i;
    }
    _player.start(
        *this, src->getRing(), {},
        [this](const RtspFrame::Ptr &frame, std::vector<Buffer::Ptr> &out) { addFrame(*frame, out); },
        ifAlive(std::static_pointer_cast<RtspSession>(shared_from_this()), [](const auto &self) {
            // players learn the end of the stream from an RTCP BYE on every track
            std::string bye("\x81\xCB\x00\x01\x00\x00\x00\x00", 8);
            for (auto &t : self->_tracks) {
                if (!t.setup) continue;
                if (t.interleaved < 0) {
                    t.rtcp_sock->sendTo(std::make_shared<BufferLikeString>(bye), self->_peer_ip, t.peer_rtcp_port);
                } else {
                    // The same head as for media: "$", the RTCP channel and a 16-bit length, here
                    // 0 and 8.
                    std::string framed("$", 1);
                    framed.push_back(char(t.interleaved + 1));
                    framed.push_back(0);
                    framed.push_back(char(bye.size()));
                    self->send(framed + bye);
                }
            }
            self->safeShutdown(SockException(Err_other, "stream ended or reader too slow"));
        }));
}

void RtspSession::addFrame(const RtspFrame &frame, std::vector<Buffer::Ptr> &out) {
    // With _tcp_mask 3, a frame of track 0 (mask 1) leaves no bit over and goes out as one buffer.
    // With _tcp_mask 1, a frame of mask 3 leaves bit 2 and is handled packet by packet below.
    if ((frame.track_mask & ~_tcp_mask) == 0) {
        // every track of the frame goes on the connection as the source framed it
        out.push_back(frame.interleaved);
        return;
    }
    for (auto &pkt : frame.packets) {
        if (pkt.track >= _tracks.size() || !_tracks[pkt.track].setup) continue;
        auto &t = _tracks[pkt.track];
        if (t.interleaved >= 0) {
            int channel = t.interleaved + (pkt.rtcp ? 1 : 0);
            // The stored head can be used as it is when the client's channel is the stored one.
            // Otherwise a new head goes before the shared payload, since the entry belongs to
            // other readers too and must not be changed.
            if (channel == pkt.track * 2 + (pkt.rtcp ? 1 : 0)) {
                out.push_back(frame.framed(pkt));
            } else {
                std::string head("$", 1);
                head.push_back(char(channel));
                head.push_back(char(pkt.size >> 8));
                head.push_back(char(pkt.size));
                out.push_back(std::make_shared<BufferLikeString>(std::move(head)));
                out.push_back(frame.payload(pkt));
            }
            continue;
        }
        // UDP packets are sent directly and never enter out, so they are counted here; onError()
        // adds this count to the player's own.
        _bytes += pkt.size;
        auto packet = frame.payload(pkt);
        if (pkt.rtcp) {
            t.rtcp_sock->sendTo(packet, _peer_ip, t.peer_rtcp_port);
        } else {
            t.rtp_sock->sendTo(packet, _peer_ip, t.peer_rtp_port);
        }
    }
}

void RtspSession::handleRecord() {
    if (!_publishing) {
        reply(455);
        return;
    }
    _recording = true;
    reply(200);
}

void RtspSession::onRtp(size_t track, const uint8_t *data, size_t size) {
    // The demuxer is gone once onError() has run, so a packet that still arrives is dropped.
    if (_demuxer) _demuxer->inputRtp(track, data, size);
}

void RtspSession::onRtcp(size_t track, const uint8_t *data, size_t size) {
    if (_demuxer) _demuxer->inputRtcp(track, data, size);
}

void RtspSession::onError(const SockException &err) {
    DebugL << "rtsp session " << getIdentifier() << " closed: " << err.what();
    // The traffic is reported before the player is stopped and the publishing objects are
    // released. A session that neither plays nor publishes at this point reports none.
    if (_playing || _publishing)
        reportFlow(_info, _bytes + _player.bytes(), _life.createdTime() / 1000, _playing, *this);
    _player.stop();
    if (_demuxer) {
        // The demuxer is flushed first so that frames it still holds reach the muxer, which is
        // flushed after it.
        _demuxer->flush();
        _demuxer.reset();
    }
    if (_muxer) {
        // the stream's outputs go once their readers took what was written last
        _muxer->flush();
        releaseAfterDrain(std::move(_muxer));
    }
}

void RtspSession::onManager() {
    auto keep_alive = mINI::Instance().get(Rtsp::kKeepAliveSecond).as<uint64_t>();
    // players over TCP send nothing but keep-alives; give them the session time-out
    uint64_t limit = (_playing ? std::max<uint64_t>(keep_alive, 60) : keep_alive) * 1000;
    // A session waiting for an answer is spared, because its input is held back and the client may
    // be silent for that reason.
    if (!_waiting && _alive.elapsedTime() > limit) {
        shutdown(SockException(Err_timeout, "rtsp session timeout"));
    } else if (_player.stalledMs() > keep_alive * 1000) {
        shutdown(SockException(Err_timeout, "rtsp player takes no data"));
    }
}

}  // namespace mediakit
