/*
 * Presents four fixed values as a socket description, so that code taking a toolkit::SockInfo can
 * work with a UDP peer. Nothing changes after construction.
 */
#pragma once
// The addresses of a UDP peer, for the places that want a connection's socket description.

#include "toolkit/Network/Socket.h"
#include "toolkit/Util/util.h"

#include <string>

namespace mediakit {

class UdpPeer : public toolkit::SockInfo {
public:
    UdpPeer(std::string peer_ip, uint16_t peer_port, std::string local_ip, uint16_t local_port)
        : _peer_ip(std::move(peer_ip)), _local_ip(std::move(local_ip)), _peer_port(peer_port), _local_port(local_port) {}
    std::string get_local_ip() override { return _local_ip; }
    uint16_t get_local_port() override { return _local_port; }
    std::string get_peer_ip() override { return _peer_ip; }
    uint16_t get_peer_port() override { return _peer_port; }
    // Built from the peer's side alone, so two objects that differ only in their local address or
    // port give the same identifier.
    std::string getIdentifier() const override { return "udp:" + _peer_ip + ":" + std::to_string(_peer_port); }

private:
    std::string _peer_ip, _local_ip;
    uint16_t _peer_port, _local_port;
    toolkit::ObjectStatistic<UdpPeer> _statistic;
};

} // namespace mediakit
