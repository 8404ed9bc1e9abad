#pragma once
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace toolkit {

class SockUtil {
public:
    struct Interface {
        std::string name;
        std::string ip;
        bool ipv6;
    };
    // Addresses of the machine's interfaces that are up (loopback included).
    static std::vector<Interface> getInterfaceList();

    // Numeric text and port of a socket address (IPv4-mapped IPv6 addresses as IPv4).
    static std::string inet_ntoa(const struct sockaddr *addr);
    static uint16_t inet_port(const struct sockaddr *addr);
    // Fills storage from a numeric address; false when host is not one.
    static bool make_sockaddr(const std::string &host, uint16_t port, struct sockaddr_storage &storage,
                              socklen_t &len);
};

} // namespace toolkit
