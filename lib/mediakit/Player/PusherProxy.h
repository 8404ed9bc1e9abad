#pragma once
// Pushes a local stream to an RTSP (ANNOUNCE/RECORD) or RTMP (publish) server: the packets already
// in that protocol's ring of the stream go out. Re-tries as ClientProxy says, never once the local
// stream is gone.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Player/ClientProxy.h"

namespace mediakit {

class PusherProxy : public ClientProxy {
public:
    using Ptr = std::shared_ptr<PusherProxy>;

    // Create it through std::make_shared. Runs on poller (null: one of the pool). Holds the source
    // weakly.
    PusherProxy(const MediaSource::Ptr &source, int retry_count = -1, const toolkit::EventPoller::Ptr &poller = nullptr)
        : ClientProxy(retry_count, poller), _source(source) {}

    // The first result of publish (code 0: publishing), once; it runs on the pusher's poller.
    void setPushCallbackOnce(ResultCB cb) { _on_push = std::move(cb); }
    // Starts pushing to dst_url (any thread).
    void publish(const std::string &dst_url) { startWith(dst_url, std::move(_on_push)); }
    // Re-publishes made so far.
    uint64_t getRePublishCount() const { return retries(); }

private:
    MediaClient::Ptr makeClient(std::string *why) override;
    bool mayRetry() const override { return !_source.expired(); }

    std::weak_ptr<MediaSource> _source;
    ResultCB _on_push;
};

}  // namespace mediakit
