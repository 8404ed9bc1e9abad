/*
 * Hands out loopback sockets and port numbers for tests. The port finders bind to port 0, read
 * back the kernel's choice and close the socket, so the number is only likely to be still free
 * when the caller binds it.
 */
#include "support/net.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace test_support {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int bound_socket(int type, uint16_t* port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    // getsockname overwrites the port 0 in addr with the one the kernel picked.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int free_port(int type) {
    uint16_t port = 0;
    int fd = bound_socket(type, &port);
    if (fd >= 0) close(fd);
    return port;
}

int free_udp_tcp_port() {
    // bound on every address, as such a server binds
    for (;;) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t len = sizeof(addr);
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        if (bind(udp, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(udp);
            return 0;
        }
        const int tcp = socket(AF_INET, SOCK_STREAM, 0);
        // addr now holds the UDP port, so TCP is tried on the same number while the UDP socket
        // still keeps it. If TCP is taken, the loop starts over with a new port.
        const bool both = bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(tcp);
        close(udp);
        if (both) return ntohs(addr.sin_port);
    }
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void set_receive_timeout(int fd, int ms) {
    // 5250 ms becomes 5 s and 250000 µs; 0 means no time limit.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

std::string private_rtp_port_range() {
    // Pid 1234 gives 1234 % 190 = 94, so the range is 24700-24748. The highest block ends at
    // 29498, and pids less than 190 apart never share one.
    const int base = 20000 + (static_cast<int>(getpid()) % 190) * 50;
    return std::to_string(base) + "-" + std::to_string(base + 48);
}

}  // namespace test_support
