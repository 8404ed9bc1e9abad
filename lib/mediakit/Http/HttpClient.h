#pragma once
// HTTP/1.1 client for one request over its own connection (RFC 9112 framing: Content-Length,
// chunked, or a body that ends with the connection). Plain http URLs only: an https URL ends the
// request with a transport error, since the kit speaks no TLS.
#include "mediakit/Server/Parser.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Poller/EventPoller.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mediakit {

// The parts of an http URL ("http://host[:port][/path][?query]"; IPv6 hosts in brackets).
struct HttpUrl {
    std::string host;
    uint16_t port = 80;
    std::string path_and_query = "/";
    // "host" or "host:port" as a Host header names it.
    std::string host_header;
    // Parses url; false (with *why) for another scheme, a malformed authority or a control character.
    static bool parse(const std::string &url, HttpUrl &out, std::string *why);
};

// Reads one HTTP response from pieces of input (Beast's parser): the status and headers once they
// are complete, then the body in pieces (chunked framing removed).
class HttpResponseReader {
public:
    using HeaderCB = std::function<void(const std::string &status, const StrCaseMap &headers)>;
    using BodyCB = std::function<void(const char *data, size_t size)>;
    enum class State { kNeedMore, kDone, kError };

    // head_request: the answer to HEAD has no body. max_body 0: no limit.
    HttpResponseReader(bool head_request, uint64_t max_body, HeaderCB on_header, BodyCB on_body);
    ~HttpResponseReader();

    // Consumes what it can of data (the rest stays for the next call); *why tells an error.
    State input(std::string &data, std::string *why);
    // The connection ended: kDone when that completes a body without length.
    State inputEof();

private:
    struct Imp;
    std::unique_ptr<Imp> _imp;
};

// One request, then the object is spent: make a new one for the next request. Create it through
// std::make_shared. Every callback runs on the client's poller; sendRequest may be called from
// any thread.
class HttpClient : public toolkit::TcpClient {
public:
    using Ptr = std::shared_ptr<HttpClient>;
    explicit HttpClient(const toolkit::EventPoller::Ptr &poller = nullptr);
    ~HttpClient() override;

    void setMethod(std::string method) { _method = std::move(method); }
    void setBody(std::string body) { _body = std::move(body); }
    // A request header (replaces one of the same name); Host, Content-Length and Connection are set
    // by the client.
    void addHeader(const std::string &name, std::string value) { _headers[name] = std::move(value); }
    // Time allowed from sendRequest to the end of the answer, connecting included (0: no limit).
    void setCompleteTimeout(float seconds) { _timeout_sec = seconds; }
    // Largest answer body accepted; a larger one ends the request with an error (0: no limit).
    void setMaxBodySize(uint64_t bytes) { _max_body = bytes; }

    // Connects and sends the request; onResponseCompleted reports the end exactly once.
    void sendRequest(const std::string &url);

protected:
    // The answer's status code and headers, before its body.
    virtual void onResponseHeader(const std::string & /*status*/, const StrCaseMap & /*headers*/) {}
    // A piece of the answer's body (chunked framing removed).
    virtual void onResponseBody(const char * /*data*/, size_t /*size*/) {}
    // The request ended: the whole answer arrived (no error), or the connection failed, timed out
    // or carried a malformed or oversized answer.
    virtual void onResponseCompleted(const toolkit::SockException &ex) = 0;

private:
    void onConnect(const toolkit::SockException &ex) override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    void start(const std::string &url);
    void finish(const toolkit::SockException &ex);

    std::unique_ptr<HttpResponseReader> _reader;
    std::string _input;
    std::string _method = "GET";
    std::string _body;
    StrCaseMap _headers;
    float _timeout_sec = 0;
    uint64_t _max_body = 0;
    HttpUrl _url;
    bool _started = false;
    bool _done = false;
    toolkit::DelayTask::Ptr _timer;
};

}  // namespace mediakit
