/*
 * Drives one RTSP session as a chain of requests in which each answer triggers the next, with
 * _step naming the answer awaited. Pulling goes DESCRIBE, one SETUP per track, PLAY; pushing goes
 * ANNOUNCE, one SETUP per track, RECORD. Bytes enter through onRecv, which passes messages to
 * onResponse and interleaved media to the demuxer. _tracks is filled from the demuxer's track list
 * in the same order, so one index serves both, and _setup_index walks it during setup. Once live,
 * onTick sends the keep-alives.
 */
#include "mediakit/Rtsp/RtspClient.h"

#include "toolkit/Util/logger.h"

#include <strings.h>

using namespace toolkit;

namespace mediakit {

namespace {
constexpr uint64_t kKeepAliveMs = 15000;

// "host[:port]" of an rtsp URL and whether the URL is usable.
bool splitRtspUrl(const std::string &url, std::string &host, uint16_t &port) {
    if (strncasecmp(url.c_str(), "rtsp://", 7) != 0) return false;
    // The URL is later pasted into request lines, where a space would split the line and a CR LF
    // would start a header of its own.
    for (char c : url) {
        if (uint8_t(c) <= 0x20 || c == 0x7f) return false;
    }
    auto rest = url.substr(7);
    auto authority = rest.substr(0, rest.find_first_of("/?"));
    // User info is refused: the requests built here carry no Authorization header. An '@' in the
    // path is still allowed.
    if (authority.find('@') != std::string::npos) return false;
    port = 554;
    host = authority;
    auto colon = authority.rfind(':');
    // A colon separates the port only when no ']' follows it, so the colons inside a bracketed
    // IPv6 host are left alone, while "[v6]:8554" gives port 8554.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        int p = atoi(authority.c_str() + colon + 1);
        if (p <= 0 || p > 65535) return false;
        port = uint16_t(p);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty();
}
}  // namespace

RtspClient::RtspClient(const EventPoller::Ptr &poller) : TcpMediaClient(poller, "rtsp"), _splitter(kMaxBodySize) {}

RtspClient::~RtspClient() {
    for (auto &t : _tracks) {
        if (t.rtp_sock) t.rtp_sock->close();
        if (t.rtcp_sock) t.rtcp_sock->close();
    }
}

void RtspClient::start(const std::string &url) {
    _url = url;
    // Relative control URLs resolve against the request URL until a Content-Base header of the
    // DESCRIBE answer replaces it.
    _base = url;
    std::string host;
    uint16_t port = 0;
    bool ok = splitRtspUrl(url, host, port);
    connectTo(ok, host, port);
}

void RtspClient::onTeardown() {
    // Sent only once the stream runs, and before the shutdown, which ends the connection the
    // request needs.
    if (_step == Step::Live || _step == Step::KeepAlive) sendRequest("TEARDOWN", _url);
    safeShutdown(SockException(Err_shutdown, "teardown"));
}

bool RtspClient::onTick() {
    if (!TcpMediaClient::onTick()) return false;
    // While a keep-alive is unanswered the step is KeepAlive, not Live, so no second one is sent
    // on top of it.
    if (started() && _step == Step::Live && _keep_alive.elapsedTime() > kKeepAliveMs) {
        _keep_alive.resetTime();
        _step = Step::KeepAlive;
        sendRequest(_publish ? "OPTIONS" : "GET_PARAMETER", _url);
    }
    return true;
}

void RtspClient::onConnected() {
    if (!_publish) {
        _step = Step::Describe;
        sendRequest("DESCRIBE", _url, {{"Accept", "application/sdp"}});
        return;
    }
    auto src = pushedSource();
    if (!src) return;
    _step = Step::Announce;
    auto sdp = src->header();
    try {
        // When pushing, the demuxer only lists the tracks and control URLs of the source's own
        // SDP; it is not started and gets no packets.
        _demuxer = std::make_unique<RtspDemuxer>(parseSdp(sdp));
    } catch (const std::exception &ex) {
        fail(SockException(Err_other, std::string("bad sdp of the source: ") + ex.what()));
        return;
    }
    sendRequest("ANNOUNCE", _url, {{"Content-Type", "application/sdp"}}, sdp);
}

void RtspClient::onError(const SockException &ex) {
    // The flush has to come before the reset, or the last pictures, still held for their decoding
    // stamps, would be lost.
    if (_demuxer && !_publish && started()) _demuxer->flush();
    _demuxer.reset();
    TcpMediaClient::onError(ex);
}

void RtspClient::sendRequest(const std::string &method, const std::string &url, StrCaseMap headers,
                             const std::string &body) {
    // CSeq starts at 1 and rises by one per request. Answers are told apart by _step, which is why
    // a new request has to set the step that fits it.
    std::string out = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++_cseq) + "\r\nUser-Agent: gbs\r\n";
    if (!_session.empty()) out += "Session: " + _session + "\r\n";
    for (auto &kv : headers) out += kv.first + ": " + kv.second + "\r\n";
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    send(std::move(out));
}

void RtspClient::onRecv(const Buffer::Ptr &buf) {
    _alive.resetTime();
    _splitter.input(buf->data(), buf->size());
    // One read may hold several messages and media packets, so pieces are taken until the splitter
    // returns None.
    while (true) {
        RtspPiece piece;
        try {
            piece = _splitter.next(_parser);
        } catch (const std::exception &ex) {
            fail(SockException(Err_other, std::string("bad rtsp answer: ") + ex.what()));
            return;
        }
        switch (piece.kind) {
            case RtspPiece::None:
                return;
            case RtspPiece::TooLarge:
                fail(SockException(Err_other, "rtsp answer too large"));
                return;
            case RtspPiece::Interleaved:
                if (_demuxer && !_publish) {
                    for (size_t i = 0; i < _tracks.size(); ++i) {
                        // RTP comes on the track's channel and RTCP on the next one: with the
                        // channels asked for in setupNext, track 1 has 2 and 3.
                        if (_tracks[i].interleaved == piece.channel) _demuxer->inputRtp(i, piece.data, piece.size);
                        if (_tracks[i].interleaved + 1 == piece.channel) _demuxer->inputRtcp(i, piece.data, piece.size);
                    }
                }
                break;
            case RtspPiece::Message:
                onResponse(piece.body);
                // onResponse may have failed the session, and then the rest of the buffer must not
                // be handled.
                if (!getSock()->alive()) return;
                break;
        }
    }
}

void RtspClient::onResponse(const std::string &body) {
    if (strncasecmp(_parser.method().c_str(), "RTSP/", 5) != 0) {
        // a request of the server (e.g. a keep-alive of its own): nothing to answer with
        return;
    }
    int code = atoi(_parser.url().c_str());
    // The status code is not looked at, so a server that rejects GET_PARAMETER does not end a
    // running stream.
    if (_step == Step::KeepAlive) {
        _step = Step::Live;
        return;
    }
    if (_step == Step::Live) return;
    if (code != 200) {
        fail(SockException(Err_other, "rtsp answer " + _parser.url() + " " + _parser["Reason"]));
        return;
    }
    auto session = _parser["Session"];
    // Parameters may follow the id, which alone is sent back: "12345678;timeout=60" gives
    // "12345678".
    if (!session.empty()) _session = session.substr(0, session.find(';'));
    switch (_step) {
        case Step::Describe: {
            auto &base = _parser["Content-Base"];
            if (!base.empty()) _base = base;
            onDescribed(body);
            break;
        }
        case Step::Announce: {
            for (auto &t : _demuxer->tracks()) _tracks.emplace_back().control_url = t.control;
            _setup_index = 0;
            setupNext();
            break;
        }
        case Step::Setup:
            onSetup();
            break;
        case Step::Play:
        case Step::Record:
            startLive();
            break;
        default:
            break;
    }
}

void RtspClient::onDescribed(const std::string &sdp) {
    try {
        _demuxer = std::make_unique<RtspDemuxer>(parseSdp(sdp));
    } catch (const std::exception &ex) {
        fail(SockException(Err_other, std::string("bad sdp: ") + ex.what()));
        return;
    }
    if (_demuxer->tracks().empty()) {
        fail(SockException(Err_other, "no track the kit can carry"));
        return;
    }
    for (auto &t : _demuxer->tracks()) _tracks.emplace_back().control_url = t.control;
    _setup_index = 0;
    setupNext();
}

void RtspClient::setupNext() {
    _step = Step::Setup;
    auto &t = _tracks[_setup_index];
    auto &control = t.control_url;
    std::string url;
    // An empty control or "*" stands for the whole presentation, and an absolute URL is used as it
    // is. A relative one goes behind _base with a slash added when missing: a base ending in
    // "/live" and "trackID=1" give "/live/trackID=1".
    if (control.empty() || control == "*") {
        url = _base;
    } else if (strncasecmp(control.c_str(), "rtsp://", 7) == 0) {
        url = control;
    } else {
        url = _base + (_base.empty() || _base.back() == '/' ? "" : "/") + control;
    }
    std::string transport;
    int channel = int(_setup_index * 2);
    // Pushing is interleaved whatever overUdp() says. Setting t.interleaved also tells onSetup
    // which transport was asked for, since it stays -1 for UDP.
    if (_publish || !overUdp()) {
        t.interleaved = channel;
        transport = std::string("RTP/AVP/TCP;unicast;interleaved=") + std::to_string(channel) + "-" +
                    std::to_string(channel + 1) + (_publish ? ";mode=record" : "");
    } else {
        try {
            t.rtp_sock = UdpSocket::create(getPoller());
            t.rtcp_sock = UdpSocket::create(getPoller());
            // Port 0 lets the system choose, so the two ports need not be neighbours and both are
            // named in the Transport header.
            t.rtp_sock->bind(0, get_local_ip());
            t.rtcp_sock->bind(0, get_local_ip());
        } catch (const std::exception &ex) {
            fail(SockException(Err_other, std::string("rtsp udp setup failed: ") + ex.what()));
            return;
        }
        // The sockets belong to this client's tracks, so a strong reference in their callbacks
        // would form a cycle and keep the client alive. The index is copied because _setup_index
        // moves on.
        std::weak_ptr<RtspClient> weak = std::static_pointer_cast<RtspClient>(shared_from_this());
        size_t i = _setup_index;
        t.rtp_sock->setOnRead([weak, i](const Buffer::Ptr &buf, const struct sockaddr *, socklen_t) {
            auto self = weak.lock();
            if (self && self->_demuxer && self->started()) {
                // With media over UDP the RTSP connection can stay quiet for long, so each RTP
                // packet counts as a sign of life too.
                self->_alive.resetTime();
                self->_demuxer->inputRtp(i, reinterpret_cast<const uint8_t *>(buf->data()), buf->size());
            }
        });
        t.rtcp_sock->setOnRead([weak, i](const Buffer::Ptr &buf, const struct sockaddr *, socklen_t) {
            auto self = weak.lock();
            if (self && self->_demuxer && self->started()) {
                self->_demuxer->inputRtcp(i, reinterpret_cast<const uint8_t *>(buf->data()), buf->size());
            }
        });
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(t.rtp_sock->get_local_port()) + "-" +
                    std::to_string(t.rtcp_sock->get_local_port());
    }
    sendRequest("SETUP", url, {{"Transport", transport}});
}

void RtspClient::onSetup() {
    auto &t = _tracks[_setup_index];
    const auto &transport = _parser["Transport"];
    if (t.interleaved >= 0) {
        auto pos = transport.find("interleaved=");
        // A puller takes the channels the server names: "interleaved=4-5" gives 4, read 12
        // characters on, past the key.
        if (pos != std::string::npos) t.interleaved = atoi(transport.c_str() + pos + 12);
        // A pusher cannot follow such a change, because the source's packets already carry their
        // channel numbers.
        if (_publish && t.interleaved != int(_setup_index * 2)) {
            fail(SockException(Err_other, "rtsp server chose other interleaved channels"));
            return;
        }
    } else if (transport.find("server_port=") == std::string::npos) {
        fail(SockException(Err_other, "rtsp server refused the udp transport"));
        return;
    }
    // Only one SETUP is under way at a time, so the session id from the first answer goes into the
    // later requests.
    if (++_setup_index < _tracks.size()) {
        setupNext();
        return;
    }
    if (_publish) {
        _step = Step::Record;
        sendRequest("RECORD", _url, {{"Range", "npt=0.000-"}});
    } else {
        _step = Step::Play;
        sendRequest("PLAY", _url, {{"Range", "npt=0.000-"}});
    }
}

void RtspClient::startLive() {
    _step = Step::Live;
    _keep_alive.resetTime();
    if (!_publish) {
        if (!_sink) {
            fail(SockException(Err_other, "no sink for the pulled stream"));
            return;
        }
        // The sink gets its tracks before success is reported.
        _demuxer->start(_sink);
        report(SockException());
        return;
    }
    auto src = pushedSource();
    if (!src) return;
    report(SockException());
    // the source frames track i on channels 2i and 2i+1, as set up
    startPush(*src, {},
              [](const RtspFrame::Ptr &frame, std::vector<Buffer::Ptr> &out) { out.push_back(frame->interleaved); });
}

}  // namespace mediakit
