#pragma once
// A connection's facts without a connection, for events raised by hand.
#include <string>

#include "toolkit/Network/Socket.h"

namespace test_support {

// A peer at ip, port 50000, identified as "fake".
class FakePeer : public toolkit::SockInfo {
public:
    explicit FakePeer(std::string ip) : _ip(std::move(ip)) {}
    std::string get_local_ip() override { return "127.0.0.1"; }
    uint16_t get_local_port() override { return 80; }
    std::string get_peer_ip() override { return _ip; }
    uint16_t get_peer_port() override { return 50000; }
    std::string getIdentifier() const override { return "fake"; }

private:
    std::string _ip;
};

}  // namespace test_support
