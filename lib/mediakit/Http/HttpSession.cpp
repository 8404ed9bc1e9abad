/*
 * Runs one HTTP connection from received bytes to the end of each answer. Input gathers in _recv,
 * parseInput takes one request at a time from it, and onRequest offers that request to the
 * listeners, then to the live streams, then to the file server. _busy holds back parsing until
 * finishResponse clears it, so pipelined requests are answered in order. Ordinary answers leave
 * through sendResponse and pumpBody, with onFlush asking for more; a live stream takes over the
 * connection through _player. onManager enforces the time limits.
 */
#include "mediakit/Http/HttpSession.h"

#include "mediakit/Common/config.h"
#include "mediakit/Common/HttpChunkBuffer.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Http/HttpFileManager.h"
#include "mediakit/Server/ReadWatch.h"
#include "mediakit/Server/ServerConfig.h"
#include "mediakit/Server/SessionInvoker.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>

using namespace toolkit;
namespace http = boost::beast::http;

namespace mediakit {

namespace {
constexpr size_t kMaxHeaderSize = 16 * 1024;
// body bytes queued on the socket before waiting for it to drain
constexpr size_t kBodyWindow = 1024 * 1024;
// a piece read at once; a body held in memory leaves in pieces as large as the window, so that a
// large answer takes few writes
constexpr size_t kBodyPiece = 128 * 1024;

size_t pieceSize(const HttpBody &body) {
    return body.inMemory() ? kBodyWindow : kBodyPiece;
}
// a request must arrive whole within this time (408 and the connection closes)
constexpr uint64_t kRequestDeadlineMs = 10 * 1000;
// a listener that took a request must answer within this time (500 and the connection closes)
constexpr uint64_t kAnswerDeadlineMs = 120 * 1000;

// Uses gmtime_r with a local buffer because gmtime shares a static one, which sessions on
// different threads would overwrite.
std::string httpDate() {
    char buf[64];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Single quotes pass unchanged, so the result belongs in element text or in double-quoted
// attributes, as in the directory listing.
std::string htmlEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

bool endsWith(const std::string &s, const std::string &tail) {
    // The size test must come first: with a tail longer than s the subtraction would wrap.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What an HTTP player gets of a packet: the sources store it framed as a chunk, once for all players.
const Buffer::Ptr &httpForm(const Buffer::Ptr &pkt) { return pkt; }
// Both overloads return a reference into their argument, so the packet must stay alive until the
// caller has copied the pointer.
const Buffer::Ptr &httpForm(const FlvPacket::Ptr &pkt) { return pkt->http_flv; }
} // namespace

// Keeps Boost.Beast out of the header. A Beast parser handles a single message, so reset builds a
// new one with its limits for each request.
struct HttpSession::Imp {
    std::unique_ptr<http::request_parser<http::string_body>> parser;
    void reset(size_t body_limit) {
        parser = std::make_unique<http::request_parser<http::string_body>>();
        parser->header_limit(kMaxHeaderSize);
        parser->body_limit(body_limit);
        // Lets one put call go on from the header into the body; otherwise it would stop after the
        // header.
        parser->eager(true);
    }
};

HttpSession::HttpSession(const Socket::Ptr &sock) : Session(sock), _imp(std::make_unique<Imp>()) {
    _imp->reset(mINI::Instance().get(Http::kMaxReqSize).as<size_t>());
    // Answers leave in large writes whose tail Nagle's algorithm would hold back until the peer's
    // delayed acknowledgement; a live player turns it back on (startLive).
    sock->setNoDelay(true);
}

HttpSession::~HttpSession() = default;

std::string HttpSession::get_peer_ip() {
    return _forwarded_ip.empty() ? Session::get_peer_ip() : _forwarded_ip;
}

void HttpSession::onRecv(const Buffer::Ptr &buf) {
    _alive.resetTime();
    if (_live) return; // a live reader sends nothing of interest
    _recv.append(buf->data(), buf->size());
    if (_recv.size() > kMaxHeaderSize + mINI::Instance().get(Http::kMaxReqSize).as<size_t>()) {
        // pipelined input beyond any sane request while a response is under way
        shutdown(SockException(Err_other, "too much input"));
        return;
    }
    parseInput();
}

void HttpSession::parseInput() {
    // A request answered in full inside onRequest has already cleared _busy, so the loop goes on
    // with the next one in the buffer. Otherwise the loop ends here, and the call posted by
    // finishResponse takes up the remaining input.
    while (!_busy && !_recv.empty()) {
        boost::beast::error_code ec;
        size_t used = _imp->parser->put(boost::asio::buffer(_recv.data(), _recv.size()), ec);
        if (ec == http::error::need_more) {
            // The parser keeps what it has used; the unused rest must stay in _recv and be
            // presented again together with the bytes that follow.
            _recv.erase(0, used);
            // Only the first incomplete parse starts the clock, so a header that trickles in
            // cannot push back its own deadline in onManager.
            if (!_receiving) {
                _receiving = true;
                _request.resetTime();
            }
            return;
        }
        _receiving = false;
        if (ec) {
            int code = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
            // After a parse error nobody can tell where the next request begins, so the input is
            // dropped and the connection closes after the error page.
            _recv.clear();
            sendError(code, true);
            return;
        }
        _recv.erase(0, used);
        if (!_imp->parser->is_done()) continue;
        auto req = _imp->parser->release();
        // release took the message out of the parser, which cannot be used again. The limit is
        // read anew, so a changed setting applies from the next request.
        _imp->reset(mINI::Instance().get(Http::kMaxReqSize).as<size_t>());
        _parser.clear();
        _parser.setMethod(std::string(req.method_string()));
        _parser.setUrl(std::string(req.target()));
        _parser.setProtocol(req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1");
        for (auto &field : req) _parser.setHeader(std::string(field.name_string()), std::string(field.value()));
        _parser.setContent(std::move(req.body()));
        // Follows the version and the Connection header: HTTP/1.1 stays open unless told to close,
        // HTTP/1.0 closes unless told to stay.
        _keep_alive = req.keep_alive();
        auto fwd = mINI::Instance().get(Http::kForwardedIpHeader);
        _forwarded_ip = fwd.empty() ? std::string() : _parser[fwd];
        onRequest();
    }
}

void HttpSession::onRequest() {
    TraceL << getIdentifier() << " " << _parser.method() << " " << _parser.loggedUrl() << " range:" << _parser["Range"];
    _busy = true;
    _answered = false;
    _request.resetTime();
    bool consumed = false;
    auto poller = getPoller();
    std::weak_ptr<HttpSession> weak = std::static_pointer_cast<HttpSession>(shared_from_this());
    auto once = std::make_shared<std::atomic<bool>>(false);
    // A listener may keep a copy and reply later from another thread. The session is therefore
    // held weakly, the atomic flag lets a single reply through, and that reply is posted to the
    // poller, where the session's state is used.
    HttpResponseInvokerImp invoker([poller, weak, once](int code, const StrCaseMap &headers, const HttpBody::Ptr &body) {
        if (once->exchange(true)) return;
        poller->async(ifAlive(weak, [code, headers, body](const auto &self) {
            if (!self->_answered) self->sendResponse(code, headers, body);  // not after the 500 of a late answer
        }));
    });
    try {
        NoticeCenter::Instance().emitEvent(kBroadcastHttpRequest, std::as_const(_parser), std::as_const(invoker), consumed,
                                           static_cast<SockInfo &>(*this));
    } catch (const std::exception &ex) {
        // The session carries on: unless consumed was already set, the request is served below as
        // if no listener had wanted it.
        WarnL << "http request listener failed: " << ex.what();
    }
    // The listener now owes a reply through the invoker; onManager answers 500 if none comes in
    // time.
    if (consumed) return;
    once->store(true); // nobody else answers this request
    // Checked after the event, so that listeners can still take POST and other methods.
    if (_parser.method() != "GET" && _parser.method() != "HEAD") {
        sendError(405, false);
        return;
    }
    if (!tryLiveStream()) serveFile();
}

// Returns true once the request is taken, even if the answer is an error or still to come; false
// leaves the request to serveFile.
bool HttpSession::tryLiveStream() {
    const auto &path = _parser.url();
    if (_parser.method() != "GET") return false;
    // exactly /app/stream.ext
    if (path.size() < 2 || std::count(path.begin(), path.end(), '/') != 2) return false;
    std::string schema, suffix;
    // The longer tails must come first: with ".flv" tried before ".live.flv", "/live/cam.live.flv"
    // would name the stream "cam.live" instead of "cam".
    for (auto [tail, sch] : {std::pair{".live.flv", "rtmp"}, {".flv", "rtmp"}, {".live.ts", "ts"}, {".ts", "ts"},
                             {".live.mp4", "fmp4"}, {".mp4", "fmp4"}}) {
        if (endsWith(path, tail)) {
            schema = sch;
            suffix = tail;
            break;
        }
    }
    if (schema.empty()) return false;
    if (schema == "fmp4") {
        auto file = resolveHttpPath(mINI::Instance().get(Http::kRootPath), path);
        if (!file.empty() && File::fileExist(file)) return false;
    }
    std::string host = _parser["Host"].empty() ? "127.0.0.1" : _parser["Host"];
    std::string url = schema + "://" + host + path.substr(0, path.size() - suffix.size());
    if (!_parser.params().empty()) url += "?" + _parser.params();
    _info = MediaInfo();
    if (!_info.parse(url) || _info.app.empty() || _info.stream.empty()) {
        sendError(404, false);
        return true;
    }
    auto session = std::static_pointer_cast<HttpSession>(shared_from_this());
    // Permission and source lookup both report through callbacks, which do nothing once the
    // session is gone. _answered stays false meanwhile, so the answer deadline in onManager covers
    // this wait too.
    checkPlayAuth(_info, session, ifAlive(session, [schema](const std::shared_ptr<HttpSession> &self, const std::string &err) {
        if (!err.empty()) {
            self->sendError(401, true);
            return;
        }
        MediaSource::findAsync(self->_info, self, ifAlive(self, [schema](const auto &self, const MediaSource::Ptr &src) {
            // The "rtmp" source carries FLV packets, while "ts" and "fmp4" both carry plain
            // buffers and differ here just in content type. A null source or one of another type
            // fails the cast and ends in the 404 below.
            if (schema == "rtmp") {
                if (auto s = std::dynamic_pointer_cast<RingSource<FlvPacket::Ptr>>(src))
                    return self->startLive(s, "video/x-flv");
            } else if (auto s = std::dynamic_pointer_cast<RingSource<Buffer::Ptr>>(src)) {
                return self->startLive(s, schema == "ts" ? "video/mp2t" : "video/mp4");
            }
            self->sendError(404, true);
        }));
    }));
    return true;
}

template <typename Packet>
void HttpSession::startLive(const std::shared_ptr<RingSource<Packet>> &src, const char *content_type) {
    // From here on onRecv discards input, and onManager watches the player instead of the answer
    // and keep-alive limits.
    _live = true;
    _keep_alive = false;
    getSock()->setNoDelay(false);
    StrCaseMap headers;
    headers["Content-Type"] = content_type;
    headers["Cache-Control"] = "no-cache";
    headers["Access-Control-Allow-Origin"] = "*";
    // chunked, so that players can tell the end of the stream from a broken connection
    headers["Transfer-Encoding"] = "chunked";
    // the head and the stream's configuration leave together with the first frames: one write,
    // so that Nagle's algorithm does not hold the start back
    std::vector<Buffer::Ptr> prefix{std::make_shared<BufferLikeString>(makeHead(200, headers, -1, false))};
    auto header = src->header();
    // An empty header must be skipped, because a chunk of length zero would mark the end of the
    // body.
    if (!header.empty()) {
        prefix.push_back(makeHttpChunk(header.data(), header.size()));
    }
    for (auto &pkt : src->configPackets()) {
        prefix.push_back(httpForm(pkt));
    }
    auto player = std::make_unique<RingPlayer<Packet>>();
    player->start(
        *this, src->getRing(), std::move(prefix),
        [](const Packet &pkt, std::vector<Buffer::Ptr> &out) { out.push_back(httpForm(pkt)); },
        ifAlive(std::static_pointer_cast<HttpSession>(shared_from_this()), [](const auto &self) {
            // The zero-length chunk completes the chunked body, so it has to be sent before the
            // shutdown.
            self->send(std::string("0\r\n\r\n"));
            self->safeShutdown(SockException(Err_other, "stream ended or reader too slow"));
        }));
    _player = std::move(player);
}

void HttpSession::serveFile() {
    auto root = File::absolutePath("", mINI::Instance().get(Http::kRootPath));
    auto file = resolveHttpPath(root, _parser.url());
    if (file.empty()) {
        sendError(403, false);
        return;
    }
    const std::string path = _parser.url();
    const auto now = getCurrentMillisecond();
    // Drops expired grants on the way and stops at the first valid one whose key begins the path:
    // a grant for "/live/" covers "/live/cam/a.ts" without asking the listeners again.
    for (auto it = _grants.begin(); it != _grants.end();) {
        if (it->second <= now) {
            it = _grants.erase(it);
        } else if (path.compare(0, it->first.size(), it->first) == 0) {
            serveGranted(file);
            return;
        } else {
            ++it;
        }
    }
    auto session = std::static_pointer_cast<HttpSession>(shared_from_this());
    auto timeout = mINI::Instance().get(General::kPlayTimeoutMS).as<uint64_t>();
    auto answer = makeSessionInvoker<std::string, std::string, int>(
        session, timeout,
        ifAlive(session, [file, path](const auto &self, const std::string &err, const std::string &cookie_path,
                                      const int &life_second) {
            if (!err.empty()) {
                WarnL << "http access to " << path << " refused: " << err;
                self->sendError(403, false);
                return;
            }
            // With a life of 60 s the grant ends 60000 ms from now; with 0 it covers this request
            // alone. An empty cookie_path stores the requested path itself as the key. Grants
            // belong to this session, so another connection has to ask again.
            if (life_second > 0) {
                self->_grants[cookie_path.empty() ? path : cookie_path] =
                    getCurrentMillisecond() + uint64_t(life_second) * 1000;
            }
            self->serveGranted(file);
        }),
        std::make_tuple(std::string("http access check timed out"), std::string(), 0));
    std::function<void(const std::string &, const std::string &, int)> invoker = answer;
    const bool is_dir = File::is_dir(file);
    // When emitEvent returns false, access is granted at once with no error and a life of 0, so
    // nothing is stored and the next request raises the event again.
    if (!NoticeCenter::Instance().emitEvent(kBroadcastHttpAccess, std::as_const(_parser), path, is_dir, invoker,
                                            static_cast<SockInfo &>(*this))) {
        invoker("", "", 0);
    }
}

void HttpSession::serveGranted(const std::string &file) {
    // an on-demand HLS output starts writing when its first reader asks
    if (ReadWatch::onRead(file) && endsWith(file, ".m3u8") && !File::fileExist(file)) {
        auto wait = mINI::Instance().get(General::kMaxStreamWaitTimeMS).as<uint64_t>();
        // The deadline is an absolute time, so repeated polls do not extend it.
        waitForPlaylist(file, getCurrentMillisecond() + wait);
        return;
    }
    sendFile(file);
}

// Polls on a timer instead of blocking the poller thread. The task returns the delay until its
// next run, or 0 to stop; with a wait of 5000 ms it looks about 50 times before giving up.
void HttpSession::waitForPlaylist(const std::string &file, uint64_t deadline_ms) {
    constexpr uint64_t kPollMs = 100;
    auto session = std::static_pointer_cast<HttpSession>(shared_from_this());
    getPoller()->doDelayTask(kPollMs, ifAlive(session, [file, deadline_ms](const auto &self) -> uint64_t {
        bool writing = ReadWatch::onRead(file);
        // Tested before the deadline, so a playlist that appears just as time runs out is still
        // served.
        if (File::fileExist(file)) {
            self->sendFile(file);
            return 0;
        }
        // Once nothing is writing the output any more, waiting longer is pointless and the 404
        // goes out early.
        if (!writing || getCurrentMillisecond() >= deadline_ms) {
            self->sendError(404, false);
            return 0;
        }
        return kPollMs;
    }));
}

void HttpSession::sendFile(const std::string &file) {
    if (File::is_dir(file)) {
        if (!mINI::Instance().get(Http::kDirMenu).as<bool>()) {
            sendError(404, false);
            return;
        }
        std::string html = "<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(_parser.url()) +
                           "</title></head><body><ul>";
        File::scanDir(file, [&](const std::string &entry, bool is_dir) {
            // Keeps the last path component. Without a slash rfind gives npos, and npos + 1 is 0,
            // so the whole entry is taken.
            auto name = entry.substr(entry.rfind('/') + 1) + (is_dir ? "/" : "");
            // The links are absolute paths, so the listing works with or without a final slash:
            // "/rec" and "/rec/" both give "/rec/a.mp4".
            auto base = _parser.url().back() == '/' ? _parser.url() : _parser.url() + "/";
            html += "<li><a href=\"" + htmlEscape(base + name) + "\">" + htmlEscape(name) + "</a></li>";
            return true;
        });
        html += "</ul></body></html>";
        StrCaseMap headers;
        headers["Content-Type"] = "text/html; charset=" + mINI::Instance().get(Http::kCharSet);
        sendResponse(200, headers, std::make_shared<HttpStringBody>(html));
        return;
    }
    auto ans = makeFileAnswer(_parser.getHeader(), StrCaseMap(), file, true);
    sendResponse(ans.code, ans.headers, ans.body);
}

std::string HttpSession::makeHead(int code, StrCaseMap headers, int64_t content_length, bool keep_alive) {
    std::string head = "HTTP/1.1 " + std::to_string(code) + " " + statusText(code) + "\r\n";
    // The headers are a private copy, and these entries replace what the caller or a listener put
    // there.
    headers["Date"] = httpDate();
    headers["Server"] = "gbs";
    headers["Connection"] = keep_alive ? "keep-alive" : "close";
    if (content_length >= 0) {
        headers["Content-Length"] = std::to_string(content_length);
    } else {
        // A negative length means unknown. A length supplied by a listener is removed too, since
        // it would contradict a chunked body or one that ends with the connection.
        headers.erase("Content-Length");
    }
    for (auto &kv : headers) {
        // header values from listeners must not split the response
        if (kv.second.find_first_of("\r\n") != std::string::npos || kv.first.find_first_of("\r\n: ") != std::string::npos) continue;
        head += kv.first + ": " + kv.second + "\r\n";
    }
    head += "\r\n";
    return head;
}

void HttpSession::sendResponse(int code, const StrCaseMap &headers, const HttpBody::Ptr &body) {
    // From now on a late reply through the invoker is dropped, and the answer deadline in
    // onManager no longer applies.
    _answered = true;
    int64_t size = body ? body->remainSize() : 0;
    // a body of unknown size ends with the connection
    if (size < 0) _keep_alive = false;
    // The size was taken above, so a HEAD answer announces the length a GET would have while
    // sending no body.
    _body = _parser.method() == "HEAD" ? nullptr : body;
    // the head leaves with the first piece of the body in one write, so that Nagle's algorithm does
    // not hold the body back until the peer's delayed acknowledgement of the head
    auto head = makeHead(code, headers, size, _keep_alive);
    _sent += head.size();
    std::vector<Buffer::Ptr> out{std::make_shared<BufferLikeString>(std::move(head))};
    if (auto piece = _body ? _body->readData(pieceSize(*_body)) : nullptr; piece && piece->size()) {
        _sent += piece->size();
        out.push_back(std::move(piece));
    }
    if (send(std::move(out)) < 0) return;
    pumpBody();
}

// Called for the start of an answer and again by onFlush as the socket drains. The queue is
// checked before each read, so memory use stays near the window whatever the file size: if nothing
// drains, eight file pieces of 128 KiB reach 1 MiB and the loop waits. A null or empty piece marks
// the end of the body.
void HttpSession::pumpBody() {
    while (_body && getSock()->getSendQueueBytes() < kBodyWindow) {
        auto buf = _body->readData(pieceSize(*_body));
        if (!buf || buf->size() == 0) {
            _body.reset();
            break;
        }
        _sent += buf->size();
        if (send(buf) < 0) return;
    }
    if (!_body) finishResponse();
}

void HttpSession::onFlush() {
    if (_player) _player->onFlush();
    // The test matters: without a body pumpBody would go straight to finishResponse, ending an
    // answer that is already over or one that has not begun.
    if (_body) pumpBody();
}

void HttpSession::finishResponse() {
    if (!_keep_alive) {
        safeShutdown(SockException(Err_shutdown, "response done"));
        return;
    }
    _busy = false;
    // Posted rather than called, because this may already run inside parseInput; direct calls
    // would nest one level deeper for each pipelined request.
    getPoller()->async_first(
        ifAlive(std::static_pointer_cast<HttpSession>(shared_from_this()), [](const auto &self) { self->parseInput(); }));
}

// With close false the wish of the client, kept in _keep_alive, still decides whether the
// connection stays open.
void HttpSession::sendError(int code, bool close) {
    if (close) _keep_alive = false;
    StrCaseMap headers;
    headers["Content-Type"] = "text/html";
    sendResponse(code, headers, std::make_shared<HttpStringBody>(errorPage(code)));
}

void HttpSession::onError(const SockException &err) {
    DebugL << "http session " << getIdentifier() << " closed: " << err.what();
    // _sent holds the bytes of earlier answers on this connection and the player counts its own,
    // so both are added. This has to happen before _player is reset.
    if (_live) reportFlow(_info, _sent + (_player ? _player->bytes() : 0), _life.createdTime() / 1000, true, *this);
    _player.reset();
    _body.reset();
}

void HttpSession::onManager() {
    auto keep_alive = mINI::Instance().get(Http::kKeepAliveSecond).as<uint64_t>();
    if (_receiving && !_busy && _request.elapsedTime() > kRequestDeadlineMs) {
        _recv.clear();
        _receiving = false;
        _busy = true;  // nothing more is read
        sendError(408, true);
    } else if (_busy && !_answered && !_live && _request.elapsedTime() > kAnswerDeadlineMs) {
        WarnL << "http session " << getIdentifier() << ": no answer to " << _parser.url() << " in time";
        sendError(500, true);
    } else if (!_live && !_busy && _alive.elapsedTime() > keep_alive * 1000) {
        shutdown(SockException(Err_timeout, "http keep-alive timeout"));
    } else if (_player && _player->stalledMs() > keep_alive * 1000) {
        shutdown(SockException(Err_timeout, "http player takes no data"));
    }
}

} // namespace mediakit
