/*
 * Brings each form of reply, a string, a body object or a file, down to one call of the stored
 * function with code, headers and body.
 */
#include "mediakit/Http/HttpResponseInvoker.h"

#include "mediakit/Http/HttpFileManager.h"

namespace mediakit {

void HttpResponseInvokerImp::operator()(int code, const StrCaseMap &headers, const std::string &body) const {
    (*this)(code, headers, std::make_shared<HttpStringBody>(body));
}

void HttpResponseInvokerImp::operator()(int code, const StrCaseMap &headers, const HttpBody::Ptr &body) const {
    // A default-constructed invoker holds no function and drops the reply silently.
    if (_lambda) _lambda(code, headers, body);
}

void HttpResponseInvokerImp::responseFile(const StrCaseMap &request_headers, const StrCaseMap &response_headers,
                                          const std::string &file_or_text, bool use_mmap, bool is_path) const {
    if (!is_path) {
        (*this)(200, response_headers, file_or_text);
        return;
    }
    // Failure to open the file or a bad range comes back as an ordinary answer.
    auto ans = makeFileAnswer(request_headers, response_headers, file_or_text, use_mmap);
    (*this)(ans.code, ans.headers, ans.body);
}

} // namespace mediakit
