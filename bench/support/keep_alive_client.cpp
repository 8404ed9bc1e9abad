/*
 * Opens blocking loopback connections and runs one HTTP exchange at a time on them. An exchange
 * sends the whole request, then receives into the caller's buffer until the header block and the
 * announced body are both there. The same buffer must go with its connection from call to call,
 * because it may already hold the start of the next answer.
 */
#include "bench/support/keep_alive_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench_support {

int connect_nodelay(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

bool send_all(int fd, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the process
        // instead of returning an error.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

int http_exchange(int fd, const std::string& request, std::string& buf, std::string* body) {
    if (!send_all(fd, request)) return 0;
    char tmp[65536];
    for (;;) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t cl = buf.find("Content-Length: ");
            if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
            // The 16 skips the header name, colon and space; without the header the body counts as
            // empty.
            size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            if (buf.size() >= end + 4 + len) {
                // "HTTP/1.1 200 ..."
                const int status = buf.size() > 9 ? std::atoi(buf.c_str() + 9) : 0;
                if (body) *body = buf.substr(end + 4, len);
                buf.erase(0, end + 4 + len);
                return status;
            }
        }
        ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0) return 0;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

}  // namespace bench_support
