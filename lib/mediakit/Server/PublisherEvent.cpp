#include "mediakit/Server/PublisherEvent.h"

namespace mediakit {

std::shared_ptr<toolkit::SockInfo> PublisherEvent::getOriginSock(MediaSource &) const {
    return _session.shared_from_this();
}

bool PublisherEvent::close(MediaSource &) {
    std::weak_ptr<toolkit::SocketHelper> weak = _session.shared_from_this();
    _session.getPoller()->async([weak]() {
        if (auto session = weak.lock()) session->shutdown(toolkit::SockException(toolkit::Err_shutdown, "closed by owner"));
    });
    return true;
}

int PublisherEvent::totalReaderCount(MediaSource &sender) {
    return _muxer ? _muxer->totalReaderCount() : sender.readerCount();
}

} // namespace mediakit
