#pragma once
// RTMP client: handshake, connect, createStream, then play (the received tags go to the sink) or
// publish (the packets of a local "rtmp" source go out). One session per object.
#include "mediakit/Common/MediaClient.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Flv/Amf.h"
#include "mediakit/Flv/FlvDemuxer.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Rtmp/RtmpChunk.h"
#include "mediakit/Server/RingPlayer.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class RtmpClient : public toolkit::TcpClient, public MediaClient {
public:
    using Ptr = std::shared_ptr<RtmpClient>;
    explicit RtmpClient(const toolkit::EventPoller::Ptr &poller = nullptr);
    ~RtmpClient() override;

    // Publishes this source instead of playing (set it before start).
    void setPublishSource(const RingSource<FlvPacket::Ptr>::Ptr &src) {
        _source = src;
        _publish = true;
    }

    // rtmp://host[:port]/app/stream[?query]
    void start(const std::string &url) override;
    void teardown() override;

private:
    void onConnect(const toolkit::SockException &ex) override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    void onFlush() override { _player.onFlush(); }

    void fail(const toolkit::SockException &ex);
    void onMessage(RtmpMessage &&msg);
    void onCommand(const RtmpMessage &msg);
    void onStatus(const AmfValue &info);
    void onMedia(RtmpMessage &&msg);
    void startPublish();
    void sendCommand(const std::vector<AmfValue> &values, uint32_t stream_id = 0);
    void sendMessage(uint32_t csid, uint8_t type, uint32_t stream_id, const std::string &body);
    bool onTick();

    std::string _app;
    std::string _stream;
    std::string _tc_url;
    std::string _recv;
    RtmpClientHandshake _handshake;
    RtmpChunkReader _reader;
    uint32_t _stream_id = 0;
    uint32_t _peer_window = 0;
    uint64_t _received = 0;
    uint64_t _acked = 0;
    toolkit::Ticker _alive;
    std::shared_ptr<toolkit::Timer> _timer;

    // player
    std::unique_ptr<FlvDemuxer> _demuxer;

    // publisher
    bool _publish = false;
    size_t _out_chunk_size = 128;
    // not owned: the end of the source must reach the reader
    std::weak_ptr<RingSource<FlvPacket::Ptr>> _source;
    RingPlayer<FlvPacket::Ptr> _player;
};

}  // namespace mediakit
