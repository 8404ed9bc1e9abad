#include "mediakit/Rtp/RtpTcpSession.h"

namespace mediakit {

RtpTcpSession::RtpTcpSession(const toolkit::Socket::Ptr &sock)
    : Session(sock), _framer([this](const char *data, size_t len) { _on_packet(data, len, shared_from_this()); }) {}

void RtpTcpSession::setReceiver(toolkit::EventPoller::Ptr poller, onPacket cb) {
    _receiver = std::move(poller);
    _on_packet = std::move(cb);
}

void RtpTcpSession::onRecv(const toolkit::Buffer::Ptr &buf) {
    if (!_receiver) {
        return;
    }
    auto self = std::static_pointer_cast<RtpTcpSession>(shared_from_this());
    _receiver->async([self, buf]() { self->_framer.input(buf->data(), buf->size()); });
}

}  // namespace mediakit
