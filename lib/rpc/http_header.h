#pragma once

#include <map>
#include <string>

#include "rpc/uri.h"

namespace rpc {

enum HttpMethod {
    HTTP_METHOD_DELETE = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_HEAD = 2,
    HTTP_METHOD_POST = 3,
    HTTP_METHOD_PUT = 4,
    HTTP_METHOD_OPTIONS = 6,
    HTTP_METHOD_PATCH = 28,
};

const char* HttpMethod2Str(HttpMethod m);

// Header part of an HTTP request or response as seen by handlers.
class HttpHeader {
public:
    struct CaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using HeaderMap = std::map<std::string, std::string, CaseLess>;

    // Null when the header is absent; names are case-insensitive.
    const std::string* GetHeader(const std::string& name) const;
    void SetHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
    void AppendHeader(const std::string& name, const std::string& value);
    void RemoveHeader(const std::string& name) { headers_.erase(name); }
    const HeaderMap& headers() const { return headers_; }

    const std::string& content_type() const { return content_type_; }
    void set_content_type(const std::string& type) { content_type_ = type; }

    int status_code() const { return status_code_; }
    void set_status_code(int code) { status_code_ = code; }

    HttpMethod method() const { return method_; }
    void set_method(HttpMethod m) { method_ = m; }

    URI& uri() { return uri_; }
    const URI& uri() const { return uri_; }

    // The part of the path matched by the "*" of a restful mapping.
    const std::string& unresolved_path() const { return unresolved_path_; }
    void set_unresolved_path(const std::string& p) { unresolved_path_ = p; }

    void Clear();

private:
    HeaderMap headers_;
    std::string content_type_;
    int status_code_ = 200;
    HttpMethod method_ = HTTP_METHOD_GET;
    URI uri_;
    std::string unresolved_path_;
};

}  // namespace rpc
