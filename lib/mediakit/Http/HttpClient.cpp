/*
 * Carries one HTTP request from URL to answer. sendRequest moves the work to the poller, start
 * parses the URL and connects, onConnect writes the request, and onRecv feeds the response reader,
 * whose callbacks deliver the headers and body. Success and failure both end in finish, where
 * _done makes later socket events return early and lets the completion callback run once. Method,
 * headers and body are read on the poller, so they must be set before sendRequest.
 */
#include "mediakit/Http/HttpClient.h"

#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/logger.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <limits>

#include <strings.h>

using namespace toolkit;
namespace http = boost::beast::http;

namespace mediakit {

bool HttpUrl::parse(const std::string &url, HttpUrl &out, std::string *why) {
    auto fail = [why](const char *text) {
        if (why) *why = text;
        return false;
    };
    // The path and authority are copied unchanged into the request head, where a line break would
    // start a new header line.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return fail("control character or blank in url");
    }
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return fail("not an http url");
    std::string scheme = url.substr(0, scheme_end);
    for (auto &c : scheme) c = char(tolower(static_cast<unsigned char>(c)));
    if (scheme == "https") return fail("https is not supported");
    if (scheme != "http") return fail("not an http url");
    auto rest = url.substr(scheme_end + 3);
    auto path_at = rest.find_first_of("/?");
    std::string authority = rest.substr(0, path_at);
    out.path_and_query = path_at == std::string::npos ? "/" : rest.substr(path_at);
    if (out.path_and_query[0] == '?') out.path_and_query.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string::npos) return fail("bad host in url");
    std::string port_text;
    if (authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return fail("bad host in url");
        out.host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail("bad host in url");
            port_text = after.substr(1);
        }
    } else {
        // An IPv6 address without brackets fails below: "::1" leaves an empty host, and "fe80::1"
        // leaves ":1" as the port.
        auto colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return fail("bad host in url");
    out.port = 80;
    if (!port_text.empty()) {
        // Both checks keep stoul from throwing. 99999 passes them and is refused by the range
        // test; "host:" has an empty port text and keeps port 80.
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
            return fail("bad port in url");
        }
        auto port = std::stoul(port_text);
        if (port == 0 || port > 65535) return fail("bad port in url");
        out.port = uint16_t(port);
    }
    out.host_header = authority;
    return true;
}

namespace {
// Beast's response parser feeding the reader's callbacks.
class ResponseParser : public http::basic_parser<false> {
public:
    HttpResponseReader::HeaderCB on_header;
    HttpResponseReader::BodyCB on_body;

private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::beast::error_code &ec) override {
        ec = http::error::bad_method;
    }
    void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code &) override {
        _status = std::to_string(code);
    }
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code &) override {
        // When a header name is repeated, the last value replaces the earlier one.
        _headers[std::string(name)] = std::string(value);
    }
    void on_header_impl(boost::beast::error_code &) override { on_header(_status, _headers); }
    void on_body_init_impl(const boost::optional<std::uint64_t> &, boost::beast::error_code &) override {}
    // Bodies with a length, or ended by the connection, arrive here; chunked ones arrive in
    // on_chunk_body_impl. Returning the full size tells the parser that the piece was consumed.
    size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code &) override {
        on_body(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code &) override {}
    size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code &) override {
        on_body(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code &) override {}

    std::string _status;
    StrCaseMap _headers;
};
}  // namespace

struct HttpResponseReader::Imp {
    ResponseParser parser;
};

HttpResponseReader::HttpResponseReader(bool head_request, uint64_t max_body, HeaderCB on_header, BodyCB on_body)
    : _imp(std::make_unique<Imp>()) {
    auto &parser = _imp->parser;
    // Lets one put go on past the header into the body instead of stopping in between.
    parser.eager(true);
    parser.header_limit(Parser::kMaxHeadSize);
    parser.body_limit(max_body ? max_body : std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may still name a Content-Length; without the skip the parser would wait
    // for a body that never comes.
    parser.skip(head_request);
    parser.on_header = std::move(on_header);
    parser.on_body = std::move(on_body);
}

// Defined here because unique_ptr needs the complete Imp to delete it.
HttpResponseReader::~HttpResponseReader() = default;

HttpResponseReader::State HttpResponseReader::input(std::string &data, std::string *why) {
    auto &parser = _imp->parser;
    while (!data.empty() && !parser.is_done()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
        // Erased before the error is looked at, since put may consume bytes and still ask for
        // more. What remains is an unfinished element that the next input completes.
        data.erase(0, used);
        if (ec == http::error::need_more) return State::kNeedMore;
        if (ec) {
            if (why) *why = ec.message();
            return State::kError;
        }
        // Without progress another pass would spin on the same bytes.
        if (used == 0) break;
    }
    return parser.is_done() ? State::kDone : State::kNeedMore;
}

HttpResponseReader::State HttpResponseReader::inputEof() {
    auto &parser = _imp->parser;
    if (parser.is_done()) return State::kDone;
    // Without a full header there is no answer to complete. After it, put_eof accepts a body that
    // has no declared length and rejects one cut short, such as 60 bytes of a promised 100.
    if (!parser.is_header_done()) return State::kError;
    boost::beast::error_code ec;
    parser.put_eof(ec);
    return ec ? State::kError : State::kDone;
}

HttpClient::HttpClient(const EventPoller::Ptr &poller) : TcpClient(poller) {}

HttpClient::~HttpClient() {
    if (_timer) _timer->cancel();
}

void HttpClient::sendRequest(const std::string &url) {
    // This reaches HttpClient's own start, which is not virtual, so a derived class may have a
    // start of its own that calls sendRequest.
    getPoller()->async(
        ifAlive(std::static_pointer_cast<HttpClient>(shared_from_this()), [url](const Ptr &self) { self->start(url); }));
}

void HttpClient::start(const std::string &url) {
    // A second request is logged and dropped, with no completion callback for it.
    if (_started) {
        WarnL << "http client already used for a request";
        return;
    }
    _started = true;
    // Armed before parsing and connecting, so the limit spans the whole request; 2.5 gives 2500
    // ms. finish cancels it.
    if (_timeout_sec > 0) {
        _timer = getPoller()->doDelayTask(uint64_t(_timeout_sec * 1000),
                                          ifAlive(std::static_pointer_cast<HttpClient>(shared_from_this()),
                                                  [](const Ptr &self) -> uint64_t {
                                                      self->finish(SockException(Err_timeout, "http request timed out"));
                                                      return 0;
                                                  }));
    }
    std::string why;
    if (!HttpUrl::parse(url, _url, &why)) {
        finish(SockException(Err_other, why));
        return;
    }
    // The callbacks may hold a plain this because the client owns the reader.
    _reader = std::make_unique<HttpResponseReader>(
        _method == "HEAD", _max_body,
        [this](const std::string &status, const StrCaseMap &headers) { onResponseHeader(status, headers); },
        [this](const char *data, size_t size) { onResponseBody(data, size); });
    // Connecting is limited to 30 s even when the request as a whole has no limit.
    startConnect(_url.host, _url.port, _timeout_sec > 0 ? _timeout_sec : 30);
}

void HttpClient::onConnect(const SockException &ex) {
    if (_done) return;
    if (ex) {
        finish(ex);
        return;
    }
    std::string head = _method + " " + _url.path_and_query + " HTTP/1.1\r\n";
    head += "Host: " + _url.host_header + "\r\n";
    head += "Connection: close\r\n";
    for (auto &kv : _headers) {
        // a header value must not split the request
        if (kv.first.find_first_of("\r\n: ") != std::string::npos ||
            kv.second.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        // The client writes these itself; a second Content-Length could contradict the one
        // computed from _body below.
        if (!strcasecmp(kv.first.c_str(), "Host") || !strcasecmp(kv.first.c_str(), "Content-Length") ||
            !strcasecmp(kv.first.c_str(), "Connection")) {
            continue;
        }
        head += kv.first + ": " + kv.second + "\r\n";
    }
    // An empty POST or PUT still states a length of 0, so the server does not have to guess
    // whether a body follows.
    if (!_body.empty() || _method == "POST" || _method == "PUT") {
        head += "Content-Length: " + std::to_string(_body.size()) + "\r\n";
    }
    head += "\r\n";
    send(head + _body);
}

void HttpClient::onRecv(const Buffer::Ptr &buf) {
    if (_done) return;
    // Added behind whatever the reader left unconsumed last time.
    _input.append(buf->data(), buf->size());
    std::string why;
    auto state = _reader->input(_input, &why);
    if (_done) return;  // a callback ended the request
    if (state == HttpResponseReader::State::kError) {
        finish(SockException(Err_other, "bad http answer: " + why));
    } else if (state == HttpResponseReader::State::kDone) {
        finish(SockException());
    }
}

void HttpClient::onError(const SockException &ex) {
    // Also reached when the connection closes normally, so the reader decides whether the answer
    // was complete. _reader is null if the URL was never accepted.
    if (_done) return;
    // a body without length ends with the connection
    if (_reader && _reader->inputEof() == HttpResponseReader::State::kDone) {
        finish(SockException());
        return;
    }
    finish(ex ? ex : SockException(Err_eof, "connection closed before the answer"));
}

void HttpClient::finish(const SockException &ex) {
    if (_done) return;
    // Set before shutdown, so that an onError arising from it finds the request already ended.
    _done = true;
    if (_timer) {
        _timer->cancel();
        _timer.reset();
    }
    // shutdown gets a reason even after success, while onResponseCompleted receives the original
    // ex, which is empty when the answer is complete.
    shutdown(ex ? ex : SockException(Err_shutdown, "http request done"));
    onResponseCompleted(ex);
}

}  // namespace mediakit
