#pragma once
// A request or response head of a text protocol (HTTP, RTSP): start line, headers, body.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace mediakit {

struct StrCaseCompare {
    bool operator()(const std::string &a, const std::string &b) const;
};
// Header and argument map with case-insensitive names.
using StrCaseMap = std::map<std::string, std::string, StrCaseCompare>;

// Reason phrase of a status code ("Unknown" for codes not listed).
const char *statusText(int code);

// "%" and two hex digits become one byte; "+" and malformed escapes stay as they are.
std::string strDecode(std::string_view in);
// Splits "a=1&b=2" into a map: names and values trimmed of blanks, tabs, CR and LF, values
// percent-decoded, names as they stand; the first of a repeated name counts.
StrCaseMap parseArgs(std::string_view query);
// The query with the value of every "secret" argument (name read as parseArgs reads it) replaced by
// "***", for log lines.
std::string maskSecretArgs(std::string_view query);

class Parser {
public:
    // Largest head accepted by parse().
    static constexpr size_t kMaxHeadSize = 16 * 1024;

    // Parses a head that ends with an empty line. Returns the head size including the empty
    // line, or 0 when more data is needed. Throws std::invalid_argument on a malformed or
    // oversized head. For requests the start line is "METHOD URL PROTOCOL"; for responses
    // "PROTOCOL CODE REASON" (method() then holds the protocol, url() the code).
    size_t parse(const char *data, size_t size);
    void clear();

    const std::string &method() const { return _method; }
    // Path without query, percent-decoded.
    const std::string &url() const { return _url; }
    // URL as it was sent (with query, not decoded).
    const std::string &fullUrl() const { return _full_url; }
    // The full URL with its secret arguments masked (maskSecretArgs), for log lines.
    std::string loggedUrl() const;
    const std::string &protocol() const { return _protocol; }
    // Query text as sent (not decoded).
    const std::string &params() const { return _params; }
    const StrCaseMap &getUrlArgs() const { return _url_args; }
    const StrCaseMap &getHeader() const { return _headers; }
    StrCaseMap &getHeader() { return _headers; }
    const std::string &content() const { return _content; }
    // Header value, empty when absent.
    const std::string &operator[](const std::string &name) const;

    void setMethod(std::string m) { _method = std::move(m); }
    void setProtocol(std::string p) { _protocol = std::move(p); }
    // Sets the full URL and splits it into decoded path, query and arguments.
    void setUrl(std::string full_url);
    void setHeader(const std::string &name, std::string value) { _headers[name] = std::move(value); }
    void setContent(std::string c) { _content = std::move(c); }

private:
    std::string _method, _url, _full_url, _protocol, _params, _content;
    StrCaseMap _url_args, _headers;
};

} // namespace mediakit
