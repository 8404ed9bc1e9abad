/*
 * Caches IPv4 lookups by host name, failures included, with the time each was stored.
 * get_domain_ip() resolves on the calling thread when its entry is absent or expired, while
 * cached_domain_ip() returns what is known at once, even if expired, and refreshes it in the
 * background. Both store through resolve_and_store(). The mutex guards the map and the set of
 * hosts being resolved, and is not held during a lookup.
 */
#include "common/DnsCache.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/ExitGuard.h"
#include "common/run_in_bthread.h"

namespace {

bool system_resolve(const std::string& host, struct sockaddr_in& address) {
    struct addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, nullptr, &result) != 0 || result == nullptr) {
        return false;
    }
    bool found = false;
    for (auto* ai = result; ai != nullptr; ai = ai->ai_next) {
        // The first IPv4 result is taken; other address families are skipped.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(address)) {
            memcpy(&address, ai->ai_addr, sizeof(address));
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

std::string to_text(const struct sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}

}  // namespace

struct DnsCache::State {
    struct Entry {
        bool found;
        struct sockaddr_in address;
        time_t stored;
    };

    explicit State(Resolver r) : resolver(std::move(r)) {}

    const Resolver resolver;
    std::mutex mutex;
    std::unordered_map<std::string, Entry> map;
    // Hosts with a background lookup under way.
    std::unordered_set<std::string> resolving;
};

DnsCache& DnsCache::instance() {
    static DnsCache cache(system_resolve);
    return cache;
}

DnsCache::DnsCache(Resolver resolver) : _state(std::make_shared<State>(std::move(resolver))) {}

std::string DnsCache::resolve_and_store(State& state, const std::string& host) {
    struct sockaddr_in address {};
    const bool found = state.resolver(host, address);
    std::lock_guard<std::mutex> lock(state.mutex);
    // A failure is stored too and replaces an earlier good address, so the host yields "" until a
    // later lookup succeeds.
    state.map[host] = State::Entry{found, address, ::time(nullptr)};
    return found ? to_text(address) : "";
}

std::string DnsCache::get_domain_ip(const std::string& host, int expire_sec) {
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        auto it = _state->map.find(host);
        // The limit is inclusive: an entry stored at 100 with expire_sec 60 is still used at 160.
        if (it != _state->map.end() && it->second.stored + expire_sec >= ::time(nullptr)) {
            return it->second.found ? to_text(it->second.address) : "";
        }
    }
    return resolve_and_store(*_state, host);
}

std::string DnsCache::cached_domain_ip(const std::string& host, int expire_sec) {
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        auto it = _state->map.find(host);
        if (it != _state->map.end()) {
            answer = it->second.found ? to_text(it->second.address) : "";
            if (it->second.stored + expire_sec >= ::time(nullptr)) {
                return answer;
            }
        }
        // insert() reports false if the host is already being resolved, so at most one background
        // lookup per host runs.
        if (!_state->resolving.insert(host).second) {
            return answer;
        }
    }
    // The task holds its own reference to the state, which therefore outlives the DnsCache object
    // if the lookup ends later.
    auto state = _state;
    auto lookup_over = [state, host] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->resolving.erase(host);
    };
    if (run_in_bthread([state, host, lookup_over] {
            ExitGuard over(lookup_over);
            resolve_and_store(*state, host);
        }) != 0) {
        // A nonzero result is taken to mean that the task did not start, so the mark is removed
        // here; left in place, it would block every later background refresh of this host.
        lookup_over();
    }
    return answer;
}
