/*
 * Keeps the state of one RTMP connection, whether it plays or publishes. The Session base delivers
 * socket events, and the private overrides receive what the chunk parser finds in the bytes. The
 * PublisherEvent side answers questions about a published source from _info. Player and publisher
 * members stay idle until startPlay or startPublish sets the matching flag.
 */
#pragma once
// RTMP server connection: handshake, chunk stream, AMF0 commands (connect, createStream, play,
// publish, deleteStream) and media in both directions.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Flv/FlvDemuxer.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Rtmp/RtmpEndpoint.h"
#include "mediakit/Server/PublisherEvent.h"
#include "mediakit/Server/RingPlayer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

// toolkit::Session has to stay ahead of PublisherEvent: the constructor passes the Session part to
// it, and bases are built in this order.
class RtmpSession : public toolkit::Session, public PublisherEvent, public RtmpEndpoint {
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
    size_t inputHandshake(const uint8_t *data, size_t size) override;
    bool handshakeDone() const override { return _handshake.done(); }
    void onCommand(const std::string &name, double txn, const std::vector<AmfValue> &args) override;
    void sendRtmp(std::string &&bytes) override;
    void onConnect(double txn, const AmfValue &obj);
    void onPlay(const std::string &stream_name);
    void onPublish(const std::string &stream_name);
    void startPlay(const RingSource<FlvPacket::Ptr>::Ptr &src);
    void startPublish(const ProtocolOption &option);
    void onMedia(RtmpMessage &&msg) override;
    bool parseStreamUrl(const std::string &stream_name, const char *schema);

    void sendStatus(const std::string &level, const std::string &code, const std::string &desc);
    void fail(const std::string &code, const std::string &desc);

    RtmpHandshake _handshake;
    std::string _app;
    std::string _tc_url;
    MediaInfo _info;
    // Bytes passed to sendRtmp; media written by _player is counted there.
    uint64_t _sent = 0;
    uint64_t _media_bytes = 0;
    // Reset by each receive, and so measures the peer's silence; _life is left running for the
    // flow report.
    toolkit::Ticker _alive;
    toolkit::Ticker _life;

    // player
    RingPlayer<FlvPacket::Ptr> _player;
    // Once this or _publishing is set, further play and publish commands are refused.
    bool _playing = false;

    // publisher
    std::unique_ptr<FlvDemuxer> _demuxer;
    bool _publishing = false;
    bool _auth_pending = false;
};

}  // namespace mediakit
