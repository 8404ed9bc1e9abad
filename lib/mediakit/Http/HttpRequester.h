#pragma once
// One HTTP request whose whole answer comes back in one callback: the client of the event hooks.
#include "mediakit/Http/HttpClient.h"

#include <functional>

namespace mediakit {

// Create it through std::make_shared; set method, body and headers, then startRequester once.
class HttpRequester : public HttpClient {
public:
    using Ptr = std::shared_ptr<HttpRequester>;
    // ex set: the request failed (connection, time-out, malformed or oversized answer); else
    // response holds the answer: url() its status code, getHeader(), content().
    using HttpRequesterResult = std::function<void(const toolkit::SockException &ex, const Parser &response)>;

    // Largest answer body taken by default.
    static constexpr uint64_t kDefaultMaxBody = 4 * 1024 * 1024;

    explicit HttpRequester(const toolkit::EventPoller::Ptr &poller = nullptr);

    // Sends the request; on_result runs exactly once on this requester's poller, at the latest
    // timeout_sec after this call (connecting and the whole answer share the limit; 0: none).
    // The requester keeps itself alive until then.
    void startRequester(const std::string &url, const HttpRequesterResult &on_result, float timeout_sec = 10);

private:
    void onResponseHeader(const std::string &status, const StrCaseMap &headers) override;
    void onResponseBody(const char *data, size_t size) override;
    void onResponseCompleted(const toolkit::SockException &ex) override;

    Parser _response;
    std::string _content;
    HttpRequesterResult _on_result;
    // the requester itself while a request is under way
    std::shared_ptr<HttpRequester> _self;
};

}  // namespace mediakit
