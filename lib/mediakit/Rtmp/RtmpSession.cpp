/*
 * Serves one RTMP connection from handshake to close. Received bytes go through inputRtmp, which
 * leads to onCommand for commands and onMedia for media. A play request passes authorization and a
 * source lookup before startPlay attaches the ring reader. A publish request passes authorization
 * before startPublish builds the demuxer and muxer that turn media messages into a stream. The
 * flags _playing, _publishing and _auth_pending decide which commands are accepted and which
 * timeout applies.
 */
#include "mediakit/Rtmp/RtmpSession.h"

#include "mediakit/Common/PublishAdmission.h"
#include "mediakit/Common/config.h"
#include "mediakit/Rtmp/RtmpMedia.h"
#include "mediakit/Server/ServerConfig.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

using namespace toolkit;

namespace mediakit {

namespace {
constexpr uint32_t kWindowAckSize = 5000000;
}  // namespace

RtmpSession::RtmpSession(const Socket::Ptr &sock)
    : Session(sock), PublisherEvent(static_cast<Session &>(*this)), RtmpEndpoint(kRtmpOutChunkSize) {}

RtmpSession::~RtmpSession() = default;

void RtmpSession::onRecv(const Buffer::Ptr &buf) {
    _alive.resetTime();
    // Malformed input is reported by exception; catching it here ends this one connection and
    // keeps the exception from reaching the caller.
    try {
        inputRtmp(buf->data(), buf->size());
    } catch (const std::exception &ex) {
        WarnL << "rtmp protocol error from " << get_peer_ip() << ": " << ex.what();
        shutdown(SockException(Err_other, ex.what()));
    }
}

size_t RtmpSession::inputHandshake(const uint8_t *data, size_t size) {
    std::string reply;
    size_t used = _handshake.input(data, size, reply);
    // Sent with send() and not sendRtmp(), so handshake bytes stay out of _sent.
    if (!reply.empty()) send(std::move(reply));
    return used;
}

void RtmpSession::onError(const SockException &err) {
    DebugL << "rtmp session " << getIdentifier() << " closed: " << err.what();
    // A connection that neither played nor published reports no flow. A player's figure is the
    // bytes of sendRtmp plus those counted by _player; a publisher's is the message bodies it sent
    // in.
    if (_playing || _publishing) {
        reportFlow(_info, _playing ? _sent + _player.bytes() : _media_bytes, _life.createdTime() / 1000, _playing,
                   *this);
    }
    _player.stop();
    if (_muxer) {
        // the stream's outputs go once their readers took what was written last
        _muxer->flush();
        releaseAfterDrain(std::move(_muxer));
    }
    _demuxer.reset();
}

void RtmpSession::onManager() {
    auto keep_alive = mINI::Instance().get(Rtmp::kKeepAliveSecond).as<uint64_t>();
    // a player need not send anything; everybody else must
    if (!_playing && !_auth_pending && _alive.elapsedTime() > keep_alive * 1000) {
        shutdown(SockException(Err_timeout, "rtmp session timeout"));
    } else if (_player.stalledMs() > keep_alive * 1000) {
        shutdown(SockException(Err_timeout, "rtmp player takes no data"));
    }
}

void RtmpSession::sendRtmp(std::string &&bytes) {
    // Counted before the move, after which the string's size can't be relied on.
    _sent += bytes.size();
    send(std::move(bytes));
}

void RtmpSession::sendStatus(const std::string &level, const std::string &code, const std::string &desc) {
    AmfValue info(AmfValue::Object);
    info.set("level", level).set("code", code).set("description", desc).set("clientid", "gbs");
    sendCommand({AmfValue("onStatus"), AmfValue(0.0), AmfValue(AmfValue::Null), info}, kRtmpPlayStreamId);
}

// Sends the error status first, so the peer learns the reason before the connection closes. It
// returns normally, so callers must return after it themselves.
void RtmpSession::fail(const std::string &code, const std::string &desc) {
    WarnL << "rtmp " << _info.shortUrl() << ": " << code << " " << desc;
    sendStatus("error", code, desc);
    safeShutdown(SockException(Err_other, desc));
}

void RtmpSession::onCommand(const std::string &name, double txn, const std::vector<AmfValue> &args) {
    // args holds the command name, the transaction number and the command object first, so index 3
    // is the first real argument, here the stream name. A missing argument reads as empty text.
    // Commands not named below are ignored without a reply.
    auto arg_text = [&](size_t i) { return args.size() > i ? args[i].str() : std::string(); };
    if (name == "connect") {
        onConnect(txn, args.size() > 2 ? args[2] : AmfValue());
    } else if (name == "createStream") {
        // The id is the same each time, as the connection carries one message stream.
        sendCommand(
            {AmfValue("_result"), AmfValue(txn), AmfValue(AmfValue::Null), AmfValue(double(kRtmpPlayStreamId))});
    } else if (name == "play") {
        onPlay(arg_text(3));
    } else if (name == "publish") {
        onPublish(arg_text(3));
    } else if (name == "deleteStream" || name == "closeStream" || name == "FCUnpublish") {
        // With one stream per connection, closing the stream closes the connection.
        safeShutdown(SockException(Err_shutdown, "stream closed by peer"));
    } else if (name == "releaseStream" || name == "FCPublish" || name == "getStreamLength") {
        // Acknowledged only because clients may wait for a result; nothing is changed here.
        sendCommand({AmfValue("_result"), AmfValue(txn), AmfValue(AmfValue::Null), AmfValue(AmfValue::Undefined)});
    }
}

void RtmpSession::onConnect(double txn, const AmfValue &obj) {
    _app = obj["app"].str();
    _tc_url = obj["tcUrl"].str();
    sendControl(kRtmpWindowAckSize, kWindowAckSize);
    sendControl(kRtmpSetPeerBandwidth, kWindowAckSize);
    // Must precede media: rtmpChunks cuts messages at this size, while a peer that was not told
    // assumes RTMP's default of 128 bytes and would misread them.
    setChunkSize(uint32_t(kRtmpOutChunkSize));
    AmfValue props(AmfValue::Object);
    props.set("fmsVer", "FMS/3,0,1,123").set("capabilities", 31.0);
    AmfValue info(AmfValue::Object);
    info.set("level", "status")
        .set("code", "NetConnection.Connect.Success")
        .set("description", "Connection succeeded.")
        .set("objectEncoding", obj["objectEncoding"].number());
    sendCommand({AmfValue("_result"), AmfValue(txn), props, info});
}

// Fills _info from the connect data and the stream name, and returns false if app or stream is
// empty. Host h, app "live?k=1" and stream "cam" give h/live/cam after the scheme: the app loses
// its query, while the stream name is added uncut. Without "://" in tcUrl the loopback host stands
// in.
bool RtmpSession::parseStreamUrl(const std::string &stream_name, const char *schema) {
    // tcUrl names host and app; the app of connect wins (it may carry no host)
    std::string host = "127.0.0.1";
    auto pos = _tc_url.find("://");
    if (pos != std::string::npos) {
        auto rest = _tc_url.substr(pos + 3);
        host = rest.substr(0, rest.find('/'));
    }
    std::string app = _app.substr(0, _app.find('?'));
    std::string url = std::string(schema) + "://" + host + "/" + app + "/" + stream_name;
    _info = MediaInfo();
    return _info.parse(url) && !_info.app.empty() && !_info.stream.empty();
}

void RtmpSession::onPlay(const std::string &stream_name) {
    if (_playing || _publishing || !parseStreamUrl(stream_name, "rtmp")) {
        fail("NetStream.Play.BadName", "bad stream name");
        return;
    }
    // Stays set through both authorization and the source lookup, so onManager does not time the
    // peer out while findAsync is waiting.
    _auth_pending = true;
    auto session = std::static_pointer_cast<RtmpSession>(shared_from_this());
    checkPlayAuth(_info, session, ifAlive(session, [](const std::shared_ptr<RtmpSession> &self, const std::string &err) {
        if (!err.empty()) {
            self->_auth_pending = false;
            self->fail("NetStream.Play.BadAuthorization", err);
            return;
        }
        MediaSource::findAsync(self->_info, self, ifAlive(self, [](const auto &self, const MediaSource::Ptr &src) {
            self->_auth_pending = false;
            // The cast gives null both for no source and for one whose ring holds another packet
            // type, so both end as StreamNotFound.
            auto rtmp = std::dynamic_pointer_cast<RingSource<FlvPacket::Ptr>>(src);
            if (!rtmp) {
                self->fail("NetStream.Play.StreamNotFound", "no such stream");
                return;
            }
            self->startPlay(rtmp);
        }));
    }));
}

void RtmpSession::startPlay(const RingSource<FlvPacket::Ptr>::Ptr &src) {
    _playing = true;
    // user control: stream begin
    std::string begin("\x00\x00", 2);
    // Appends the stream id in big-endian order after the two-byte event type; for stream 1 the
    // body is 00 00 00 00 00 01.
    for (int i = 3; i >= 0; --i) begin.push_back(char(kRtmpPlayStreamId >> (8 * i)));
    sendMessage(kControlCsid, kRtmpUserControl, 0, begin);
    sendStatus("status", "NetStream.Play.Reset", "Playing and resetting stream.");
    sendStatus("status", "NetStream.Play.Start", "Started playing stream.");
    AmfEncoder access;
    access << AmfValue("|RtmpSampleAccess") << AmfValue(true) << AmfValue(true);
    sendMessage(kRtmpDataCsid, kRtmpDataAmf0, kRtmpPlayStreamId, access.data());
    // the configuration leaves with the first frames
    std::vector<Buffer::Ptr> head;
    // Configuration goes through the same rtmpChunks conversion as live packets, and a packet's
    // RTMP form is shared between players.
    for (auto &pkt : src->configPackets()) head.push_back(pkt->rtmp(rtmpChunks));
    _player.start(
        *this, src->getRing(), std::move(head),
        [](const FlvPacket::Ptr &pkt, std::vector<Buffer::Ptr> &out) { out.push_back(pkt->rtmp(rtmpChunks)); },
        ifAlive(std::static_pointer_cast<RtmpSession>(shared_from_this()), [](const auto &self) {
            // players end cleanly on this status instead of reporting a broken connection
            self->sendStatus("status", "NetStream.Play.UnpublishNotify", "stream is now unpublished.");
            // Follows the status, which must be queued before the shutdown to reach the player.
            self->safeShutdown(SockException(Err_other, "stream ended or reader too slow"));
        }));
}

void RtmpSession::onPublish(const std::string &stream_name) {
    if (_playing || _publishing || !parseStreamUrl(stream_name, "rtmp")) {
        fail("NetStream.Publish.BadName", "bad stream name");
        return;
    }
    // Refuses a taken name before authorization is asked for; startPublish looks again.
    if (MediaSource::find("rtmp", _info.vhost, _info.app, _info.stream)) {
        fail("NetStream.Publish.BadName", "stream already publishing");
        return;
    }
    _auth_pending = true;
    auto session = shared_from_this();
    checkPublishAuth(MediaOriginType::rtmp_push, _info, session, getPoller(), session,
                     [this](const std::string &err, const ProtocolOption &option) {
                         _auth_pending = false;
                         if (!err.empty()) {
                             fail("NetStream.Publish.BadAuthorization", err);
                             return;
                         }
                         startPublish(option);
                     });
}

void RtmpSession::startPublish(const ProtocolOption &option) {
    // Another publisher may have taken the name while authorization was pending, so the check of
    // onPublish is repeated.
    if (MediaSource::find("rtmp", _info.vhost, _info.app, _info.stream)) {
        fail("NetStream.Publish.BadName", "stream already publishing");
        return;
    }
    _publishing = true;
    _muxer = std::make_shared<MultiMediaSourceMuxer>(_info, 0, option);
    auto self = std::static_pointer_cast<RtmpSession>(shared_from_this());
    // The aliasing constructor gives a pointer to the MediaSourceEvent base that shares the
    // session's reference count, so no second owner is created for the same object.
    _muxer->setMediaListener(std::shared_ptr<MediaSourceEvent>(self, static_cast<MediaSourceEvent *>(this)));
    // The demuxer's callbacks use _muxer, which is therefore made first. They pass on tracks,
    // frames and the end of track discovery.
    _demuxer = std::make_unique<FlvDemuxer>([this](const Track::Ptr &track) { _muxer->addTrack(track); },
                                            [this](const Frame::Ptr &frame) { _muxer->inputFrame(frame); },
                                            [this]() { _muxer->addTrackCompleted(); });
    sendStatus("status", "NetStream.Publish.Start", "Started publishing stream.");
    InfoL << "rtmp publish " << _info.shortUrl() << " from " << get_peer_ip();
}

void RtmpSession::onMedia(RtmpMessage &&msg) {
    // Media that arrives before the publish request is accepted is discarded.
    if (!_publishing) return;
    _media_bytes += msg.body.size();
    _demuxer->inputTag(msg.type, msg.timestamp, msg.body);
}

}  // namespace mediakit
