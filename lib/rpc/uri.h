#pragma once

#include <map>
#include <string>

namespace rpc {

// An HTTP URL: scheme://host:port/path?query#fragment, or just a path with a query.
class URI {
public:
    // Parses `url`; returns 0 on success, -1 on a malformed URL (the object is then cleared).
    int SetHttpURL(const std::string& url);
    void Clear();

    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }  // -1 when the URL names none
    const std::string& path() const { return path_; }
    const std::string& fragment() const { return fragment_; }
    // The query as text, rebuilt from the parsed parameters.
    std::string query() const;

    // Decoded value of a query parameter, or null when absent.
    const std::string* GetQuery(const std::string& key) const;
    void SetQuery(const std::string& key, const std::string& value) { queries_[key] = value; }
    void RemoveQuery(const std::string& key) { queries_.erase(key); }
    const std::map<std::string, std::string>& queries() const { return queries_; }

    void set_path(const std::string& path) { path_ = path; }
    void set_host(const std::string& host) { host_ = host; }
    void set_port(int port) { port_ = port; }

    // Path followed by "?query" when there is a query.
    std::string path_and_query() const;

private:
    std::string scheme_;
    std::string host_;
    int port_ = -1;
    std::string path_;
    std::string fragment_;
    std::map<std::string, std::string> queries_;
};

// Percent-decoding ("+" becomes a blank when `plus_is_space`); returns false on a bad escape.
bool percent_decode(const std::string& in, std::string* out, bool plus_is_space);
std::string percent_encode(const std::string& in);

}  // namespace rpc
