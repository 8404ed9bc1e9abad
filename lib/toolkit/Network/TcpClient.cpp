/*
 * Connects a client socket and attaches it to its callbacks before telling the subclass how the
 * attempt ended.
 */
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Util/IfAlive.h"

namespace toolkit {

TcpClient::TcpClient(const EventPoller::Ptr &poller) : SocketHelper(Socket::createSocket(poller)) {}

void TcpClient::startConnect(const std::string &host, uint16_t port, float timeout_sec, const std::string &local_ip,
                             uint16_t local_port) {
    getSock()->connect(
        host, port,
        ifAlive(std::static_pointer_cast<TcpClient>(shared_from_this()), [](const Ptr &self, const SockException &err) {
            if (!err) {
                // Attaching comes first, so onConnect already finds the socket attached; a failed
                // attempt attaches nothing.
                self->attachSocket();
            }
            self->onConnect(err);
        }),
        timeout_sec, local_ip, local_port);
}

} // namespace toolkit
