#include "toolkit/Network/TcpClient.h"

namespace toolkit {

TcpClient::TcpClient(const EventPoller::Ptr &poller) : SocketHelper(Socket::createSocket(poller)) {}

void TcpClient::startConnect(const std::string &host, uint16_t port, float timeout_sec, const std::string &local_ip,
                             uint16_t local_port) {
    std::weak_ptr<SocketHelper> weak_self = weak_from_this();
    getSock()->connect(
        host, port,
        [weak_self](const SockException &err) {
            auto self = std::static_pointer_cast<TcpClient>(weak_self.lock());
            if (!self) {
                return;
            }
            if (!err) {
                self->attachSocket();
            }
            self->onConnect(err);
        },
        timeout_sec, local_ip, local_port);
}

} // namespace toolkit
