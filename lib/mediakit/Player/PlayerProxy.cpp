/*
 * Feeds a chain of short-lived clients into one lasting DevChannel. makeClient creates the channel
 * and its Sink on the first usable attempt and hands the same Sink to each later client, so
 * readers see one stream whose tracks stay fixed and whose stamps run on. onGiveUp lets go of
 * both, also when close ends the proxy from the stream's side.
 */
#include "mediakit/Player/PlayerProxy.h"

#include "mediakit/Common/Stamp.h"
#include "mediakit/Player/MediaClients.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

// What the clients of the successive pulls write to: the first pull's tracks make the local
// stream's; later pulls only add frames, their stamps moved on from where the last pull stopped.
class PlayerProxy::Sink : public MediaSinkInterface {
public:
    explicit Sink(DevChannel::Ptr channel) : _channel(std::move(channel)) {}

    void newPull() { _offset_known = false; }

    bool addTrack(const Track::Ptr &track) override {
        if (_tracks_done) return false;
        return _channel->addTrack(track);
    }
    void addTrackCompleted() override {
        if (_tracks_done) return;
        _tracks_done = true;
        _channel->addTrackCompleted();
    }
    // Left empty so that a new client can't clear the tracks the local stream already has.
    void resetTracks() override {}
    bool inputFrame(const Frame::Ptr &frame) override {
        if (!_offset_known) {
            _offset_known = true;
            // If the last frame went out at 5000 and the new pull begins at 120, the offset is
            // 4920 and the first frame goes out at 5040, 40 ms on. The offset is signed because a
            // new pull may also begin at a higher stamp. It is fixed by the pull's first frame and
            // applied to dts and pts alike, which keeps their distance.
            _offset = _have_last ? int64_t(_last_dts) + 40 - int64_t(frame->dts()) : 0;
        }
        auto out = _offset ? std::make_shared<FrameStamp>(frame, uint64_t(int64_t(frame->dts()) + _offset),
                                                          uint64_t(int64_t(frame->pts()) + _offset))
                           : frame;
        _last_dts = out->dts();
        _have_last = true;
        return _channel->inputFrame(out);
    }
    void flush() override { _channel->flush(); }

private:
    DevChannel::Ptr _channel;
    bool _tracks_done = false;
    bool _offset_known = false;
    bool _have_last = false;
    int64_t _offset = 0;
    uint64_t _last_dts = 0;
};

PlayerProxy::PlayerProxy(const std::string &vhost, const std::string &app, const std::string &stream,
                         const ProtocolOption &option, int retry_count, const EventPoller::Ptr &poller)
    : ClientProxy(retry_count, poller), _option(option) {
    _tuple.vhost = vhost;
    _tuple.app = app;
    _tuple.stream = stream;
}

PlayerProxy::~PlayerProxy() = default;

MediaClient::Ptr PlayerProxy::makeClient(std::string *why) {
    auto client = createPlayer(_url, getPoller());
    if (!client) {
        *why = "unsupported url: " + _url;
        return nullptr;
    }
    // Made only after a client was found, so an unsupported url creates no channel.
    if (!_channel) {
        _channel = std::make_shared<DevChannel>(_tuple, 0, _option);
        _channel->setMediaListener(std::static_pointer_cast<PlayerProxy>(shared_from_this()));
        _sink = std::make_shared<Sink>(_channel);
    }
    // Must be called for each attempt, or the new client's frames would be shifted by the previous
    // pull's offset.
    _sink->newPull();
    client->setSink(_sink);
    return client;
}

bool PlayerProxy::close(MediaSource &) {
    std::weak_ptr<PlayerProxy> weak = std::static_pointer_cast<PlayerProxy>(shared_from_this());
    // giveUp has to run on the poller, and the proxy may be closed or gone by then, hence the
    // second look. The true returned means that the request was taken, not that the stream has
    // already ended.
    getPoller()->async([weak]() {
        auto self = weak.lock();
        if (!self || self->closed()) return;
        self->giveUp(SockException(Err_shutdown, "closed by user"));
    });
    return true;
}

void PlayerProxy::onGiveUp() {
    // The flush must come before the channel is released, as the sink passes it on to the channel.
    if (_sink) _sink->flush();
    _channel = nullptr;
    _sink = nullptr;
}

}  // namespace mediakit
