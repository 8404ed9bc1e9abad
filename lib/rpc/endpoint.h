#pragma once

#include <string>

namespace rpc {

// An IPv4/IPv6 address and port.
struct EndPoint {
    std::string ip;
    int port = 0;
    std::string to_string() const;
};

}  // namespace rpc
