#pragma once
// What the RTSP and RTMP clients share: a TCP connection to a peer that either plays (what comes
// goes to the sink) or takes the packets of a local source, a watchdog on the time allowed, and
// how a session fails, ends and is torn down.
#include "mediakit/Common/MediaClient.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Server/RingPlayer.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/TimeTicker.h"

#include <string>
#include <vector>

namespace mediakit {

template <typename Packet>
class TcpMediaClient : public toolkit::TcpClient, public MediaClient {
public:
    // Pushes this source instead of playing (set it before start).
    void setPublishSource(const typename RingSource<Packet>::Ptr &src) {
        _source = src;
        _publish = true;
    }

    void teardown() override {
        // on the client's poller, where its state lives
        auto self = std::static_pointer_cast<TcpMediaClient>(shared_from_this());
        getPoller()->async([self]() {
            self->stop();
            self->onTeardown();
        });
    }

protected:
    // protocol: the scheme the reported errors name ("rtsp", "rtmp").
    TcpMediaClient(const toolkit::EventPoller::Ptr &poller, const char *protocol)
        : TcpClient(poller), _protocol(protocol) {}
    ~TcpMediaClient() override { _player.stop(); }

    // Starts the watchdog and connects to host:port; a bad URL (url_ok false) fails on the poller.
    void connectTo(bool url_ok, const std::string &host, uint16_t port) {
        auto self = std::static_pointer_cast<TcpMediaClient>(shared_from_this());
        _timer = std::make_shared<toolkit::Timer>(
            0.5f, toolkit::ifAlive(self, [](const auto &client) { return client->onTick(); }), getPoller());
        if (!url_ok) {
            getPoller()->async(toolkit::ifAlive(self, [](const auto &client) {
                client->fail(toolkit::SockException(toolkit::Err_other, "bad " + client->_protocol + " url"));
            }));
            return;
        }
        startConnect(host, port, float(timeoutMS()) / 1000);
    }

    // The watchdog, twice a second; false once the session failed.
    virtual bool onTick() {
        // the first answer and, while playing, the media (each resets _alive) must come within
        // the time allowed
        if (_alive.elapsedTime() > timeoutMS() && (!started() || !_publish)) {
            fail(toolkit::SockException(
                toolkit::Err_timeout, _protocol + (started() ? " peer sends no data" : " play or publish timed out")));
            return false;
        }
        return true;
    }
    // The connection is up: the protocol's first words.
    virtual void onConnected() = 0;
    // The session was stopped by teardown: closes the connection.
    virtual void onTeardown() { shutdown(toolkit::SockException(toolkit::Err_shutdown, "teardown")); }

    void onConnect(const toolkit::SockException &ex) override {
        if (ex) {
            fail(ex);
            return;
        }
        _alive.resetTime();
        onConnected();
    }
    void onError(const toolkit::SockException &ex) override {
        _player.stop();
        report(ex ? ex : toolkit::SockException(toolkit::Err_eof, _protocol + " connection closed"));
        _timer.reset();
    }
    void onFlush() override { _player.onFlush(); }

    // Reports ex (the first outcome, or the end of a started session) and closes.
    void fail(const toolkit::SockException &ex) {
        report(ex);
        stop();
        shutdown(ex);
    }

    // The source to push; null once the session failed because it ended.
    typename RingSource<Packet>::Ptr pushedSource() {
        auto src = _source.lock();
        if (!src) fail(toolkit::SockException(toolkit::Err_shutdown, "the pushed source ended"));
        return src;
    }
    // Sends prefix, then the source's packets as add puts them on the wire; their end fails the
    // session.
    void startPush(RingSource<Packet> &src, std::vector<toolkit::Buffer::Ptr> prefix,
                   typename RingPlayer<Packet>::Add add) {
        auto self = std::static_pointer_cast<TcpMediaClient>(shared_from_this());
        _player.start(*this, src.getRing(), std::move(prefix), std::move(add),
                      toolkit::ifAlive(self, [](const auto &client) {
                          client->fail(toolkit::SockException(toolkit::Err_shutdown, "the pushed source ended"));
                      }));
    }

    bool _publish = false;
    toolkit::Ticker _alive;

private:
    // Nothing more is reported; the watchdog and the push stop.
    void stop() {
        silence();
        _timer.reset();
        _player.stop();
    }

    const std::string _protocol;
    std::shared_ptr<toolkit::Timer> _timer;
    // not owned: the end of the source must reach the reader
    std::weak_ptr<RingSource<Packet>> _source;
    RingPlayer<Packet> _player;
};

}  // namespace mediakit
