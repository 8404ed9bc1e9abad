/*
 * Looks up, merges and resets the HTTP metadata that handlers see, with one case-blind name order
 * behind the map lookups. The content type has its own field, so setting it leaves the header map
 * alone.
 */
#include "rpc/http_header.h"

#include <strings.h>

namespace rpc {

const char* HttpMethod2Str(HttpMethod m) {
    switch (m) {
        case HTTP_METHOD_DELETE: return "DELETE";
        case HTTP_METHOD_GET: return "GET";
        case HTTP_METHOD_HEAD: return "HEAD";
        case HTTP_METHOD_POST: return "POST";
        case HTTP_METHOD_PUT: return "PUT";
        case HTTP_METHOD_OPTIONS: return "OPTIONS";
        case HTTP_METHOD_PATCH: return "PATCH";
    }
    return "UNKNOWN";
}

bool HttpHeader::CaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

const std::string* HttpHeader::GetHeader(const std::string& name) const {
    auto it = headers_.find(name);
    return it == headers_.end() ? nullptr : &it->second;
}

// A repeated name is folded into one value: "a" then "b" gives "a,b", kept under the first
// spelling of the name.
void HttpHeader::AppendHeader(const std::string& name, const std::string& value) {
    auto it = headers_.find(name);
    if (it == headers_.end()) {
        headers_.emplace(name, value);
    } else {
        it->second += "," + value;
    }
}

void HttpHeader::Clear() {
    headers_.clear();
    content_type_.clear();
    status_code_ = 200;
    method_ = HTTP_METHOD_GET;
    uri_.Clear();
    unresolved_path_.clear();
}

}  // namespace rpc
