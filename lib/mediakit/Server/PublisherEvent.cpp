/*
 * Passes what a media source asks of its owner on to the publishing session. The shutdown is
 * handed to the session's poller, so a true from close does not say the connection is already
 * down.
 */
#include "mediakit/Server/PublisherEvent.h"

#include "toolkit/Util/IfAlive.h"

namespace mediakit {

std::shared_ptr<toolkit::SockInfo> PublisherEvent::getOriginSock(MediaSource &) const {
    return _session.shared_from_this();
}

bool PublisherEvent::close(MediaSource &) {
    _session.getPoller()->async(toolkit::ifAlive(_session.shared_from_this(), [](const auto &session) {
        session->shutdown(toolkit::SockException(toolkit::Err_shutdown, "closed by owner"));
    }));
    return true;
}

int PublisherEvent::totalReaderCount(MediaSource &sender) {
    // Without a muxer, the count covers just the asking source's own readers.
    return _muxer ? _muxer->totalReaderCount() : sender.readerCount();
}

} // namespace mediakit
