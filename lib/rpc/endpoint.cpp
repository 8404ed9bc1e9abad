/*
 * Formats ip:port, bracketing an ip that contains colons so the port stays distinct.
 */
#include "rpc/endpoint.h"

namespace rpc {

std::string EndPoint::to_string() const {
    if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

}  // namespace rpc
