#pragma once
// RTMP client: handshake, connect, createStream, then play (the received tags go to the sink) or
// publish (the packets of a local "rtmp" source go out). One session per object.
#include "mediakit/Flv/FlvDemuxer.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Rtmp/RtmpEndpoint.h"
#include "mediakit/Server/TcpMediaClient.h"

namespace mediakit {

class RtmpClient : public TcpMediaClient<FlvPacket::Ptr>, public RtmpEndpoint {
public:
    using Ptr = std::shared_ptr<RtmpClient>;
    explicit RtmpClient(const toolkit::EventPoller::Ptr &poller = nullptr);

    // rtmp://host[:port]/app/stream[?query]
    void start(const std::string &url) override;

private:
    void onConnected() override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;

    size_t inputHandshake(const uint8_t *data, size_t size) override;
    bool handshakeDone() const override { return _handshake.done(); }
    void onCommand(const std::string &name, double txn, const std::vector<AmfValue> &args) override;
    void onMedia(RtmpMessage &&msg) override;
    void sendRtmp(std::string &&bytes) override { send(std::move(bytes)); }
    void onStatus(const AmfValue &info);
    void startPublish();

    std::string _app;
    std::string _stream;
    std::string _tc_url;
    RtmpClientHandshake _handshake;
    uint32_t _stream_id = 0;

    // player
    std::unique_ptr<FlvDemuxer> _demuxer;
};

}  // namespace mediakit
