#pragma once
// RTMP server connection: handshake, chunk stream, AMF0 commands (connect, createStream, play,
// publish, deleteStream) and media in both directions.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Flv/Amf.h"
#include "mediakit/Flv/FlvDemuxer.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Rtmp/RtmpChunk.h"
#include "mediakit/Server/PublisherEvent.h"
#include "mediakit/Server/RingPlayer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class RtmpSession : public toolkit::Session, public PublisherEvent {
public:
    explicit RtmpSession(const toolkit::Socket::Ptr &sock);
    ~RtmpSession() override;

    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &err) override;
    void onManager() override;
    void onFlush() override { _player.onFlush(); }

    // MediaSourceEvent of a published stream
    MediaOriginType getOriginType(MediaSource &) const override { return MediaOriginType::rtmp_push; }
    std::string getOriginUrl(MediaSource &) const override { return _info.full_url; }

private:
    void onMessage(RtmpMessage &&msg);
    void onCommand(const RtmpMessage &msg);
    void onConnect(double txn, const AmfValue &obj);
    void onPlay(const std::string &stream_name);
    void onPublish(const std::string &stream_name);
    void startPlay(const RingSource<FlvPacket::Ptr>::Ptr &src);
    void startPublish(const ProtocolOption &option);
    void onMedia(RtmpMessage &&msg);
    bool parseStreamUrl(const std::string &stream_name, const char *schema);

    void sendMessage(uint32_t csid, uint8_t type, uint32_t stream_id, const std::string &body);
    void sendControl(uint8_t type, uint32_t value);
    void sendCommand(const std::vector<AmfValue> &values, uint32_t stream_id = 0);
    void sendStatus(const std::string &level, const std::string &code, const std::string &desc);
    void fail(const std::string &code, const std::string &desc);

    std::string _recv;
    RtmpHandshake _handshake;
    RtmpChunkReader _reader;
    std::string _app;
    std::string _tc_url;
    MediaInfo _info;
    uint32_t _peer_window = 0;
    uint64_t _received = 0;
    uint64_t _acked = 0;
    uint64_t _sent = 0;
    uint64_t _media_bytes = 0;
    toolkit::Ticker _alive;
    toolkit::Ticker _life;

    // player
    RingPlayer<FlvPacket::Ptr> _player;
    bool _playing = false;

    // publisher
    std::unique_ptr<FlvDemuxer> _demuxer;
    bool _publishing = false;
    bool _auth_pending = false;
};

}  // namespace mediakit
