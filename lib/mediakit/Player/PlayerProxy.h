#pragma once
// Pulls a stream (RTSP, RTMP, HTTP-FLV, HLS) into a local stream registered under vhost/app/stream
// with origin "pull". The local stream and its readers stay across re-pulls (see ClientProxy); the
// proxy gives up with the close notice also when the local stream is asked to close.
#include "mediakit/Common/Device.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Player/ClientProxy.h"

namespace mediakit {

class PlayerProxy : public ClientProxy, public MediaSourceEvent {
public:
    using Ptr = std::shared_ptr<PlayerProxy>;

    // Create it through std::make_shared. Runs on poller (null: one of the pool).
    PlayerProxy(const std::string &vhost, const std::string &app, const std::string &stream,
                const ProtocolOption &option, int retry_count = -1, const toolkit::EventPoller::Ptr &poller = nullptr);
    ~PlayerProxy() override;

    // The first result of play (code 0: playing), once; it runs on the proxy's poller.
    void setPlayCallbackOnce(ResultCB cb) { _on_play = std::move(cb); }
    // Starts pulling url (any thread).
    void play(const std::string &url) { startWith(url, std::move(_on_play)); }
    // Re-pulls made so far.
    uint64_t getRePullCount() const { return retries(); }

    // MediaSourceEvent of the local stream
    MediaOriginType getOriginType(MediaSource &) const override { return MediaOriginType::pull; }
    std::string getOriginUrl(MediaSource &) const override { return _url; }
    bool close(MediaSource &sender) override;

private:
    class Sink;
    MediaClient::Ptr makeClient(std::string *why) override;
    // The local stream ends with the proxy.
    void onGiveUp() override;

    MediaTuple _tuple;
    ProtocolOption _option;
    ResultCB _on_play;
    DevChannel::Ptr _channel;
    std::shared_ptr<Sink> _sink;
};

}  // namespace mediakit
