#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "toolkit/Network/Session.h"

namespace toolkit {

// An outgoing TCP connection with session-style callbacks. Create it through std::make_shared.
class TcpClient : public SocketHelper {
public:
    using Ptr = std::shared_ptr<TcpClient>;
    // The poller to run on; null takes one from EventPollerPool.
    explicit TcpClient(const EventPoller::Ptr &poller = nullptr);

    // Connects to host:port (optionally from local_ip:local_port); onConnect reports the outcome
    // once; on success reading starts right after it.
    void startConnect(const std::string &host, uint16_t port, float timeout_sec = 5,
                      const std::string &local_ip = "::", uint16_t local_port = 0);

    virtual void onConnect(const SockException &err) = 0;

private:
    ObjectStatistic<TcpClient> _statistic;
};

} // namespace toolkit
