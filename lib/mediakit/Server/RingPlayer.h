#pragma once
// The reading side of a live player (RTSP, RTMP, HTTP): takes a source's packets on the session's
// poller, together with the other players on that poller, and hands them to the socket as shared
// buffers in one scatter write per wake-up. While a write is on its way the reader holds back;
// what came meanwhile leaves in one write once the socket has drained, or, when the ring dropped
// it, from the next key packet.
#include "mediakit/Util/PollerPosters.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/TimeTicker.h"

#include <functional>
#include <memory>
#include <vector>

namespace mediakit {

// What a session needs of its player, whatever the packets.
class LivePlayer {
public:
    virtual ~LivePlayer() = default;
    // From the session's onFlush: the socket has written out what it had queued.
    virtual void onFlush() = 0;
    // Bytes handed to the socket.
    virtual uint64_t bytes() const = 0;
    // Milliseconds the socket has been busy with one write (a player that takes nothing).
    virtual uint64_t stalledMs() const = 0;
};

template <typename Packet>
class RingPlayer : public LivePlayer {
public:
    using Ring = RingBuffer<Packet>;
    // Appends the buffers one packet puts on the wire.
    using Add = std::function<void(const Packet &pkt, std::vector<toolkit::Buffer::Ptr> &out)>;

    // Starts on the session's poller at the ring's last key packet; prefix (head, configuration)
    // leaves together with the first packets. on_end runs once when the stream ended and
    // everything was sent, or when the player stayed behind.
    void start(toolkit::SocketHelper &session, const std::shared_ptr<Ring> &ring, std::vector<toolkit::Buffer::Ptr> prefix,
               Add add, std::function<void()> on_end) {
        auto poller = session.getPoller();
        _sock = session.getSock().get();
        _pending = std::move(prefix);
        _add = std::move(add);
        _reader = ring->attach(postOn(poller), true, poller.get(), laterOn(poller));
        // the session owns this player: the reader calls back only while it lives
        _reader->setOwner(session.weak_from_this());
        _reader->setSession(session.weak_from_this());
        _reader->setFlushCB([this]() { flush(); });
        _reader->setDetachCB([this, on_end = std::move(on_end)]() {
            // what is still gathered goes before whatever the end sends
            _busy = false;
            flush();
            on_end();
        });
        _reader->setReadCB([this](const Packet &pkt) {
            _add(pkt, _pending);
            return true;
        });
    }

    void onFlush() override {
        _busy = false;
        if (!_reader) {
            return;
        }
        // what came while the socket was busy joins what was held back: one write for both
        auto reader = _reader;  // the end callback may stop this player inside resume()
        reader->resume();
        if (!_busy) {
            flush();
        }
    }

    void stop() { _reader.reset(); }
    bool playing() const { return bool(_reader); }
    uint64_t bytes() const override { return _bytes; }
    uint64_t stalledMs() const override { return _busy ? _busy_since.elapsedTime() : 0; }

private:
    void flush() {
        if (_busy) {
            // the socket still writes the last batch: gather until it has drained
            _reader->pause();
            return;
        }
        if (_pending.empty()) {
            return;
        }
        // the send leaves _pending empty, its storage kept
        auto sent = _sock->send(std::move(_pending));
        if (sent > 0) {
            _bytes += uint64_t(sent);
        }
        // busy until onFlush unless the kernel took everything at once
        if (sent < 0 || _sock->getSendQueueBytes() > 0) {
            _busy = true;
            _busy_since.resetTime();
        }
    }

    typename Ring::RingReader::Ptr _reader;
    Add _add;
    toolkit::Socket *_sock = nullptr; // the owner's: alive whenever a callback runs
    std::vector<toolkit::Buffer::Ptr> _pending;
    bool _busy = false;
    toolkit::Ticker _busy_since;
    uint64_t _bytes = 0;
};

} // namespace mediakit
