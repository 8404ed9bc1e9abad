#pragma once
// Loopback sockets for tests and benchmarks.
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace test_support {

// The loopback address at port.
sockaddr_in loopback(uint16_t port);
// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to a free loopback port, stored in *port;
// -1 when no socket can be had.
int bound_socket(int type, uint16_t* port);
// A loopback port of type that was free a moment ago.
int free_port(int type = SOCK_STREAM);
// A port that was free for both UDP and TCP a moment ago (a SIP server takes both).
int free_udp_tcp_port();
// A TCP connection to a loopback port; -1 when refused.
int connect_loopback(uint16_t port);
// Receive calls on fd give up after ms milliseconds.
void set_receive_timeout(int fd, int ms);

// RTP ports are opened with port re-use, so two test processes on one range would share ports and
// split each other's packets: every test process takes its own range, away from the default one
// and below the kernel's ephemeral ports, which a busy machine's connections may all hold.
std::string private_rtp_port_range();

}  // namespace test_support
