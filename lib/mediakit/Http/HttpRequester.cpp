/*
 * Gathers the pieces of one HTTP answer, status and headers first and then body data, and hands
 * them over in a single callback on completion.
 */
#include "mediakit/Http/HttpRequester.h"

using namespace toolkit;

namespace mediakit {

HttpRequester::HttpRequester(const EventPoller::Ptr &poller) : HttpClient(poller) { setMaxBodySize(kDefaultMaxBody); }

void HttpRequester::startRequester(const std::string &url, const HttpRequesterResult &on_result, float timeout_sec) {
    _on_result = on_result;
    // Taken before sendRequest, so that the reference is in place whenever completion comes to
    // release it.
    _self = std::static_pointer_cast<HttpRequester>(shared_from_this());
    setCompleteTimeout(timeout_sec);
    sendRequest(url);
}

void HttpRequester::onResponseHeader(const std::string &status, const StrCaseMap &headers) {
    _response.setMethod("HTTP/1.1");
    _response.setUrl(status);
    _response.getHeader() = headers;
}

void HttpRequester::onResponseBody(const char *data, size_t size) { _content.append(data, size); }

void HttpRequester::onResponseCompleted(const SockException &ex) {
    _response.setContent(std::move(_content));
    // Moved out and cleared before the call, so that a second completion would find no callback to
    // run.
    auto on_result = std::move(_on_result);
    _on_result = nullptr;
    // released when this call returns
    auto self = std::move(_self);
    if (on_result) on_result(ex, _response);
}

}  // namespace mediakit
