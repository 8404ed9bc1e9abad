#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>

// Process-wide host-name to IPv4 cache. An answer, a failed lookup included, is kept for the
// lifetime its caller gives.
class DnsCache {
public:
    // Finds the first IPv4 address of a host; false when it has none.
    using Resolver = std::function<bool(const std::string& host, struct sockaddr_in& address)>;

    static DnsCache& instance();
    // A cache of its own over the given resolver.
    explicit DnsCache(Resolver resolver);

    // Dotted IPv4 text of host, "" when it does not resolve; resolved here when no answer younger
    // than expire_sec seconds is kept.
    std::string get_domain_ip(const std::string& host, int expire_sec);
    // The last answer known for host, however old ("" before the first), without waiting: when it is
    // missing or older than expire_sec, one lookup starts in the background.
    std::string cached_domain_ip(const std::string& host, int expire_sec);

private:
    struct State;
    // Asks the resolver and keeps its answer; the address text, or "".
    static std::string resolve_and_store(State& state, const std::string& host);

    // Shared with background lookups, which may outlive the cache.
    std::shared_ptr<State> _state;
};
