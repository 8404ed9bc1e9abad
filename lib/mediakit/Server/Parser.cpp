/*
 * Turns the head of a text request or response into start-line fields, a header map and decoded
 * URL parts. parse() changes nothing until the blank line has arrived, so a caller can extend its
 * buffer and call again from the same start. It then has setUrl() derive path, query and arguments
 * from the URL as sent. The body is left to the caller, who finds it at the returned size.
 */
#include "mediakit/Server/Parser.h"

#include <stdexcept>
#include <strings.h>

namespace mediakit {

bool StrCaseCompare::operator()(const std::string &a, const std::string &b) const {
    // Names that differ only in case are less in neither direction, so std::map takes "CSeq" and
    // "cseq" for one key.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}
} // namespace

std::string strDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size()) {
            int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                // Together with the loop's own step this passes the whole escape. Decoded bytes
                // are not scanned again, so "%2541" becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(in[i]);
    }
    return out;
}

namespace {
std::string_view trimArg(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

StrCaseMap parseArgs(std::string_view query) {
    StrCaseMap out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string key(trimArg(part.substr(0, eq)));
        // Trimming comes before decoding, so blanks sent as escapes survive: "a=%20x" gives " x".
        std::string value = eq == std::string_view::npos ? std::string() : strDecode(trimArg(part.substr(eq + 1)));
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

void Parser::clear() { *this = Parser(); }

const std::string &Parser::operator[](const std::string &name) const {
    // The result is a reference, so an absent header needs a string that outlives the call.
    // Callers cannot tell it from a header sent with an empty value.
    static const std::string empty;
    auto it = _headers.find(name);
    return it == _headers.end() ? empty : it->second;
}

std::string maskSecretArgs(std::string_view query) {
    std::string out;
    size_t start = 0;
    // start may equal the size, which keeps a trailing '&' in the output. "a=1&secret=xy&b=2"
    // becomes "a=1&secret=***&b=2", and a bare "secret" without '=' is copied as it is.
    while (start <= query.size()) {
        const size_t amp = query.find('&', start);
        std::string_view item =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos &&
            strcasecmp(std::string(trimArg(item.substr(0, eq))).c_str(), "secret") == 0) {
            out.append(item.substr(0, eq + 1)).append("***");
        } else {
            out.append(item);
        }
        if (amp == std::string_view::npos) break;
        out += '&';
        start = amp + 1;
    }
    return out;
}

std::string Parser::loggedUrl() const {
    const auto q = _full_url.find('?');
    return q == std::string::npos ? _full_url : _full_url.substr(0, q + 1) + maskSecretArgs(_params);
}

void Parser::setUrl(std::string full_url) {
    _full_url = std::move(full_url);
    auto q = _full_url.find('?');
    // The query is cut off before decoding, so an escaped question mark stays in the path:
    // "/a%3Fb?c=1" gives the path "/a?b" and the query "c=1".
    _url = strDecode(std::string_view(_full_url).substr(0, q));
    _params = q == std::string::npos ? std::string() : _full_url.substr(q + 1);
    _url_args = parseArgs(_params);
}

size_t Parser::parse(const char *data, size_t size) {
    std::string_view buf(data, size);
    auto end = buf.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (size > kMaxHeadSize) {
            throw std::invalid_argument("head too large");
        }
        return 0;
    }
    size_t head_size = end + 4;
    // The check above covers a head still without its end; this one covers an oversized head that
    // is already complete.
    if (head_size > kMaxHeadSize) {
        throw std::invalid_argument("head too large");
    }
    // From here the previous message is gone, even when a later line throws and leaves the parser
    // partly filled.
    clear();
    std::string_view head = buf.substr(0, end);
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Two separate spaces with text before each are required, so a doubled space after the method
    // is refused. Everything after the second goes into _protocol, for a response the whole reason
    // phrase such as "Not Found".
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
        throw std::invalid_argument("bad start line");
    }
    _method = std::string(line.substr(0, sp1));
    setUrl(std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)));
    _protocol = std::string(trim(line.substr(sp2 + 1)));
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!head.empty()) {
        eol = head.find("\r\n");
        line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            throw std::invalid_argument("bad header line");
        }
        // Assignment lets the last of a repeated header win, unlike parseArgs(), where emplace()
        // keeps the first.
        _headers[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    }
    return head_size;
}

// The results are string literals, so callers may keep the pointer and must not free it.
const char *statusText(int code) {
    switch (code) {
    case 200: return "OK";
    case 201:
        return "Created";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

} // namespace mediakit
