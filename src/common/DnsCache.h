#pragma once

#include <netinet/in.h>

#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

// Process-wide host-name to IPv4 cache with a per-lookup lifetime.
class DnsCache {
public:
    static DnsCache& instance();

    // Dotted IPv4 text of host, resolved again when the cached entry is older than expire_sec;
    // "" when it does not resolve (nothing is cached then).
    std::string get_domain_ip(const std::string& host, int expire_sec);

private:
    struct Entry {
        struct sockaddr_in address;
        time_t stored;
    };

    DnsCache() = default;
    static bool resolve(const std::string& host, struct sockaddr_in& address);

    std::mutex _mutex;
    std::unordered_map<std::string, Entry> _map;
};
