#include "common/DnsCache.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

DnsCache& DnsCache::instance() {
    static DnsCache cache;
    return cache;
}

bool DnsCache::resolve(const std::string& host, struct sockaddr_in& address) {
    struct addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, nullptr, &result) != 0 || result == nullptr) {
        return false;
    }
    bool found = false;
    for (auto* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(address)) {
            memcpy(&address, ai->ai_addr, sizeof(address));
            found = true;
            break;
        }
    }
    freeaddrinfo(result);
    return found;
}

std::string DnsCache::get_domain_ip(const std::string& host, int expire_sec) {
    struct sockaddr_in address {};
    bool cached = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _map.find(host);
        if (it != _map.end()) {
            if (it->second.stored + expire_sec < ::time(nullptr)) {
                _map.erase(it);
            } else {
                address = it->second.address;
                cached = true;
            }
        }
    }
    if (!cached) {
        if (!resolve(host, address)) {
            return "";
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _map[host] = Entry{address, ::time(nullptr)};
    }
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
}
