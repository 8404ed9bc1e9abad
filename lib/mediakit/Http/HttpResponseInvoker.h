#pragma once
// The reply function of one HTTP request. It may be called once, from any thread; later calls and
// calls after the connection ended are ignored.
#include "mediakit/Http/HttpBody.h"
#include "mediakit/Server/Parser.h"

#include <functional>

namespace mediakit {

class HttpResponseInvokerImp {
public:
    using HttpResponseInvokerLambda = std::function<void(int code, const StrCaseMap &headers, const HttpBody::Ptr &body)>;

    HttpResponseInvokerImp() = default;
    HttpResponseInvokerImp(HttpResponseInvokerLambda lambda) : _lambda(std::move(lambda)) {}

    void operator()(int code, const StrCaseMap &headers, const std::string &body) const;
    void operator()(int code, const StrCaseMap &headers, const HttpBody::Ptr &body) const;
    // A file (is_path) streamed with byte ranges from the request headers, or (both flags
    // clear) file_or_text as the body itself. A missing file is answered 404.
    void responseFile(const StrCaseMap &request_headers, const StrCaseMap &response_headers,
                      const std::string &file_or_text, bool use_mmap = true, bool is_path = true) const;
    explicit operator bool() const { return static_cast<bool>(_lambda); }

private:
    HttpResponseInvokerLambda _lambda;
};

} // namespace mediakit
