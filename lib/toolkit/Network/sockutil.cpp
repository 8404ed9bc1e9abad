/*
 * Converts between binary socket addresses and numeric text, and lists the machine's interface
 * addresses through the same formatter. Nothing here keeps state or resolves names, so no call
 * order is needed. Ports are in host byte order on the caller's side and in network order inside
 * the structures.
 */
#include "toolkit/Network/sockutil.h"
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace toolkit {

// Gives one entry per IPv4 or IPv6 address, so an interface with several addresses appears several
// times; a failed query gives an empty list.
std::vector<SockUtil::Interface> SockUtil::getInterfaceList() {
    std::vector<Interface> ret;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return ret;
    }
    for (auto *it = list; it; it = it->ifa_next) {
        // getifaddrs may report an interface with a null address, so this test must precede the
        // read of sa_family.
        if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) {
            continue;
        }
        auto family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        ret.push_back({it->ifa_name, inet_ntoa(it->ifa_addr), family == AF_INET6});
    }
    freeifaddrs(list);
    return ret;
}

std::string SockUtil::inet_ntoa(const struct sockaddr *addr) {
    // Large enough for either family's text, and zeroed so that an unsupported family yields an
    // empty string.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (!addr) {
        return "";
    }
    if (addr->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    } else if (addr->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, buf, sizeof(buf));
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
        }
    }
    return buf;
}

uint16_t SockUtil::inet_port(const struct sockaddr *addr) {
    if (!addr) {
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
    }
    if (addr->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
    }
    return 0;
}

// Tries IPv4 first, then IPv6: "::" fails the first parse and passes the second. When both fail,
// len is left unchanged.
bool SockUtil::make_sockaddr(const std::string &host, uint16_t port, struct sockaddr_storage &storage,
                             socklen_t &len) {
    memset(&storage, 0, sizeof(storage));
    auto *in = reinterpret_cast<sockaddr_in *>(&storage);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        len = sizeof(sockaddr_in);
        return true;
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

} // namespace toolkit
