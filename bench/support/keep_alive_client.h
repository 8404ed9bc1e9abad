#pragma once
// The client side of HTTP benchmarks: keep-alive loopback connections that send a request and read
// its whole answer.
#include <string>

namespace bench_support {

// A TCP connection to a loopback port with Nagle's algorithm off; ends the benchmark when refused.
int connect_nodelay(int port);
// Sends all of data; false when the connection failed.
bool send_all(int fd, const std::string& data);
// Sends request on a keep-alive connection and reads one whole answer (its body by Content-Length);
// buf keeps the bytes read past it. The answer's status code, 0 when the connection failed; its body
// in *body when given.
int http_exchange(int fd, const std::string& request, std::string& buf, std::string* body = nullptr);

}  // namespace bench_support
