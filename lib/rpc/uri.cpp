/*
 * Splits a URL into scheme, host, port, path, query parameters and fragment, and joins path and
 * query into text again. SetHttpURL works from the outside in: it trims blanks, cuts off the
 * fragment, then takes scheme and authority, and treats what is left as path and query. Parameters
 * are percent-decoded on their way into queries_ and encoded again by query(), while the path is
 * kept as written.
 */
#include "rpc/uri.h"

#include <cctype>
#include <cstdlib>

namespace rpc {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits at '&' and the first '=' before decoding, so an escaped separator stays in the text:
// "a%26b=1" gives the key "a&b". A repeated key keeps its last value, and "a" and "a=" both store
// an empty value. On failure, earlier pairs remain in out; SetHttpURL clears them.
bool parse_query(const std::string& q, std::map<std::string, std::string>* out) {
    size_t pos = 0;
    // The last item sets amp to q.size(), so pos ends one past it and stops the loop; an empty q
    // makes one pass that stores nothing.
    while (pos <= q.size()) {
        size_t amp = q.find('&', pos);
        if (amp == std::string::npos) amp = q.size();
        std::string item = q.substr(pos, amp - pos);
        if (!item.empty()) {
            size_t eq = item.find('=');
            std::string key;
            std::string value;
            if (!percent_decode(item.substr(0, eq), &key, true)) return false;
            if (eq != std::string::npos && !percent_decode(item.substr(eq + 1), &value, true)) return false;
            (*out)[key] = value;
        }
        pos = amp + 1;
    }
    return true;
}

}  // namespace

// out is cleared before in is read, so the two must be different strings. "%4a" becomes 4 * 16 +
// 10 = 74, the letter J.
bool percent_decode(const std::string& in, std::string* out, bool plus_is_space) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both hex digits must exist: for "%4", 0 + 2 >= 2 fails, while "%4a" has size 3 and
            // passes.
            if (i + 2 >= in.size()) return false;
            int h = hex_value(in[i + 1]);
            int l = hex_value(in[i + 2]);
            if (h < 0 || l < 0) return false;
            out->push_back(static_cast<char>(h * 16 + l));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out->push_back(' ');
        } else {
            out->push_back(c);
        }
    }
    return true;
}

std::string percent_encode(const std::string& in) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum must not get a negative value and c >> 4 has to stay within 0 to
    // 15 to index kHex.
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

void URI::Clear() {
    scheme_.clear();
    host_.clear();
    port_ = -1;
    path_.clear();
    fragment_.clear();
    queries_.clear();
}

int URI::SetHttpURL(const std::string& url) {
    Clear();
    std::string rest = url;
    size_t start = 0;
    while (start < rest.size() && std::isspace(static_cast<unsigned char>(rest[start]))) ++start;
    size_t end = rest.size();
    while (end > start && std::isspace(static_cast<unsigned char>(rest[end - 1]))) --end;
    rest = rest.substr(start, end - start);
    // Runs after the trim, so only inner blanks, line breaks and NULs make the URL fail. Each
    // failure return clears the object first, leaving no half-parsed fields.
    for (char c : rest) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '\0') return (Clear(), -1);
    }
    // The fragment goes first so that a '?' or "://" inside it is not taken for a query or scheme.
    size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        fragment_ = rest.substr(hash + 1);
        rest.resize(hash);
    }
    size_t scheme_end = rest.find("://");
    if (scheme_end != std::string::npos && rest.find('/') > scheme_end) {
        scheme_ = rest.substr(0, scheme_end);
        rest = rest.substr(scheme_end + 3);
        size_t auth_end = rest.find_first_of("/?");
        std::string authority = rest.substr(0, auth_end);
        rest = auth_end == std::string::npos ? "" : rest.substr(auth_end);
        // User info before the last '@' is dropped, not stored.
        size_t at = authority.rfind('@');
        if (at != std::string::npos) authority = authority.substr(at + 1);
        size_t colon = authority.rfind(':');
        // A bracketed IPv6 host contains colons itself, so the port colon counts only right after
        // ']': "[::1]:80" gives host "::1" and port 80.
        if (!authority.empty() && authority[0] == '[') {
            size_t close = authority.find(']');
            if (close == std::string::npos) return (Clear(), -1);
            host_ = authority.substr(1, close - 1);
            colon = authority.size() > close + 1 && authority[close + 1] == ':' ? close + 1 : std::string::npos;
        } else {
            host_ = authority.substr(0, colon);
        }
        if (colon != std::string::npos) {
            std::string p = authority.substr(colon + 1);
            // At most five digits keep atoi from overflowing; 65536 to 99999 are then refused by
            // the range check.
            if (p.empty() || p.size() > 5) return (Clear(), -1);
            for (char c : p) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return (Clear(), -1);
            }
            port_ = std::atoi(p.c_str());
            if (port_ > 65535) return (Clear(), -1);
        }
        if (host_.empty()) return (Clear(), -1);
    }
    size_t q = rest.find('?');
    path_ = rest.substr(0, q);
    if (q != std::string::npos && !parse_query(rest.substr(q + 1), &queries_)) return (Clear(), -1);
    return 0;
}

// Follows the map's key order, not the original one: "b=2&a=x+y" comes back as "a=x%20y&b=2".
std::string URI::query() const {
    std::string out;
    for (const auto& [k, v] : queries_) {
        if (!out.empty()) out.push_back('&');
        out += percent_encode(k);
        if (!v.empty()) out += "=" + percent_encode(v);
    }
    return out;
}

// The pointer refers into queries_ and dangles once that parameter is removed or the object is
// cleared or parsed again.
const std::string* URI::GetQuery(const std::string& key) const {
    auto it = queries_.find(key);
    return it == queries_.end() ? nullptr : &it->second;
}

std::string URI::path_and_query() const {
    std::string q = query();
    std::string p = path_.empty() ? "/" : path_;
    return q.empty() ? p : p + "?" + q;
}

}  // namespace rpc
