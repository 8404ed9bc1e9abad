#include "mediakit/Rtmp/RtmpClient.h"

#include "mediakit/Rtmp/RtmpMedia.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

namespace {
constexpr uint32_t kControlCsid = 2, kCommandCsid = 3;
constexpr double kConnectTxn = 1, kCreateStreamTxn = 2;
}  // namespace

RtmpClient::RtmpClient(const EventPoller::Ptr &poller)
    : TcpClient(poller), _reader([this](RtmpMessage &&msg) { onMessage(std::move(msg)); }) {}

RtmpClient::~RtmpClient() { _player.stop(); }

void RtmpClient::start(const std::string &url) {
    // rtmp://host[:port]/app/stream: the stream name keeps its query
    std::string host;
    uint16_t port = 1935;
    auto scheme_end = url.find("://");
    bool ok = scheme_end != std::string::npos && strncasecmp(url.c_str(), "rtmp", 4) == 0 && scheme_end == 4;
    if (ok) {
        auto rest = url.substr(scheme_end + 3);
        auto slash = rest.find('/');
        auto authority = rest.substr(0, slash);
        auto path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        auto colon = authority.rfind(':');
        host = authority;
        if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
            host = authority.substr(0, colon);
            int p = atoi(authority.c_str() + colon + 1);
            ok = p > 0 && p < 65536;
            port = uint16_t(p);
        }
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto app_end = path.find('/');
        ok = ok && !host.empty() && app_end != std::string::npos && app_end > 0 && app_end + 1 < path.size();
        if (ok) {
            _app = path.substr(0, app_end);
            _stream = path.substr(app_end + 1);
            _tc_url = url.substr(0, scheme_end + 3) + authority + "/" + _app;
        }
        for (char c : url) ok = ok && uint8_t(c) > 0x20 && c != 0x7f;
    }
    std::weak_ptr<RtmpClient> weak = std::static_pointer_cast<RtmpClient>(shared_from_this());
    _timer = std::make_shared<Timer>(
        0.5f,
        [weak]() {
            auto self = weak.lock();
            return self && self->onTick();
        },
        getPoller());
    if (!ok) {
        getPoller()->async([weak]() {
            if (auto self = weak.lock()) self->fail(SockException(Err_other, "bad rtmp url"));
        });
        return;
    }
    startConnect(host, port, float(timeoutMS()) / 1000);
}

void RtmpClient::teardown() {
    // on the client's poller, where its state lives
    auto self = std::static_pointer_cast<RtmpClient>(shared_from_this());
    getPoller()->async([self]() {
        self->silence();
        self->_timer.reset();
        self->_player.stop();
        self->shutdown(SockException(Err_shutdown, "teardown"));
    });
}

bool RtmpClient::onTick() {
    // the first answer and, while playing, the media must come within the time allowed
    if (_alive.elapsedTime() > timeoutMS() && (!started() || !_publish)) {
        fail(SockException(Err_timeout, started() ? "rtmp peer sends no data" : "rtmp play or publish timed out"));
        return false;
    }
    return true;
}

void RtmpClient::fail(const SockException &ex) {
    report(ex);
    silence();
    _timer.reset();
    _player.stop();
    shutdown(ex);
}

void RtmpClient::onConnect(const SockException &ex) {
    if (ex) {
        fail(ex);
        return;
    }
    _alive.resetTime();
    send(RtmpClientHandshake::hello());
}

void RtmpClient::onError(const SockException &ex) {
    _player.stop();
    if (_demuxer && _sink) _sink->flush();
    report(ex ? ex : SockException(Err_eof, "rtmp connection closed"));
    _timer.reset();
}

void RtmpClient::onRecv(const Buffer::Ptr &buf) {
    _received += buf->size();
    _recv.append(buf->data(), buf->size());
    try {
        size_t used = 0;
        if (!_handshake.done()) {
            std::string c2;
            used = _handshake.input(reinterpret_cast<const uint8_t *>(_recv.data()), _recv.size(), c2);
            if (_handshake.done()) {
                send(std::move(c2));
                AmfValue obj(AmfValue::Object);
                obj.set("app", _app).set("type", "nonprivate").set("flashVer", "FMLE/3.0").set("tcUrl", _tc_url);
                if (!_publish) {
                    obj.set("fpad", false)
                        .set("capabilities", 15.0)
                        .set("audioCodecs", 3575.0)
                        .set("videoCodecs", 252.0)
                        .set("videoFunction", 1.0);
                }
                sendCommand({AmfValue("connect"), AmfValue(kConnectTxn), obj});
                used += _reader.input(reinterpret_cast<const uint8_t *>(_recv.data()) + used, _recv.size() - used);
            }
        } else {
            used = _reader.input(reinterpret_cast<const uint8_t *>(_recv.data()), _recv.size());
        }
        _recv.erase(0, used);
    } catch (const std::exception &ex) {
        fail(SockException(Err_other, std::string("rtmp protocol error: ") + ex.what()));
        return;
    }
    if (_peer_window && _received - _acked >= _peer_window) {
        _acked = _received;
        std::string body;
        for (int i = 3; i >= 0; --i) body.push_back(char(_received >> (8 * i)));
        sendMessage(kControlCsid, kRtmpAck, 0, body);
    }
}

void RtmpClient::sendMessage(uint32_t csid, uint8_t type, uint32_t stream_id, const std::string &body) {
    send(makeRtmpChunks(csid, type, stream_id, 0, reinterpret_cast<const uint8_t *>(body.data()), body.size(),
                        _out_chunk_size));
}

void RtmpClient::sendCommand(const std::vector<AmfValue> &values, uint32_t stream_id) {
    AmfEncoder enc;
    for (auto &v : values) enc << v;
    sendMessage(kCommandCsid, kRtmpCommandAmf0, stream_id, enc.data());
}

void RtmpClient::onMessage(RtmpMessage &&msg) {
    switch (msg.type) {
        case kRtmpWindowAckSize:
            if (msg.body.size() >= 4) {
                auto *p = reinterpret_cast<const uint8_t *>(msg.body.data());
                _peer_window = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            }
            break;
        case kRtmpCommandAmf0:
        case kRtmpCommandAmf3:
            onCommand(msg);
            break;
        case kRtmpDataAmf0:
        case kRtmpAudio:
        case kRtmpVideo:
            onMedia(std::move(msg));
            break;
        default:
            break;
    }
}

void RtmpClient::onCommand(const RtmpMessage &msg) {
    size_t skip = msg.type == kRtmpCommandAmf3 && !msg.body.empty() ? 1 : 0;
    AmfDecoder dec(reinterpret_cast<const uint8_t *>(msg.body.data()) + skip, msg.body.size() - skip);
    std::vector<AmfValue> args;
    while (!dec.done()) args.push_back(dec.load());
    if (args.empty() || args[0].type() != AmfValue::String) return;
    const std::string &name = args[0].str();
    double txn = args.size() > 1 ? args[1].number() : 0;
    if (name == "_error") {
        auto desc = args.size() > 3 ? args[3]["description"].str() : std::string();
        fail(SockException(
            Err_other, "rtmp peer refused: " + (desc.empty() ? args.size() > 3 ? args[3]["code"].str() : "" : desc)));
        return;
    }
    if (name == "onStatus") {
        if (args.size() > 3) onStatus(args[3]);
        return;
    }
    if (name != "_result") return;
    if (txn == kConnectTxn) {
        std::string body;
        for (int i = 3; i >= 0; --i) body.push_back(char(kRtmpOutChunkSize >> (8 * i)));
        if (_publish) {
            // the published tags are cut into chunks of this size
            sendMessage(kControlCsid, kRtmpSetChunkSize, 0, body);
            _out_chunk_size = kRtmpOutChunkSize;
            sendCommand({AmfValue("releaseStream"), AmfValue(3.0), AmfValue(AmfValue::Null), AmfValue(_stream)});
            sendCommand({AmfValue("FCPublish"), AmfValue(4.0), AmfValue(AmfValue::Null), AmfValue(_stream)});
        }
        sendCommand({AmfValue("createStream"), AmfValue(kCreateStreamTxn), AmfValue(AmfValue::Null)});
    } else if (txn == kCreateStreamTxn) {
        _stream_id = args.size() > 3 ? uint32_t(args[3].number()) : kRtmpPlayStreamId;
        if (_publish) {
            sendCommand(
                {AmfValue("publish"), AmfValue(0.0), AmfValue(AmfValue::Null), AmfValue(_stream), AmfValue("live")},
                _stream_id);
        } else {
            std::string buffer("\x00\x03", 2);
            for (int i = 3; i >= 0; --i) buffer.push_back(char(_stream_id >> (8 * i)));
            for (int i = 3; i >= 0; --i) buffer.push_back(char(3000 >> (8 * i)));
            sendCommand(
                {AmfValue("play"), AmfValue(0.0), AmfValue(AmfValue::Null), AmfValue(_stream), AmfValue(-2000.0)},
                _stream_id);
            sendMessage(kControlCsid, kRtmpUserControl, 0, buffer);
        }
    }
}

void RtmpClient::onStatus(const AmfValue &info) {
    const auto &code = info["code"].str();
    if (info["level"].str() == "error") {
        fail(SockException(Err_other, "rtmp " + code + ": " + info["description"].str()));
        return;
    }
    if (code == "NetStream.Publish.Start" && _publish) {
        report(SockException());
        startPublish();
    } else if (code == "NetStream.Play.Start" && !_publish) {
        _demuxer = std::make_unique<FlvDemuxer>([this](const Track::Ptr &track) { _sink->addTrack(track); },
                                                [this](const Frame::Ptr &frame) { _sink->inputFrame(frame); },
                                                [this]() { _sink->addTrackCompleted(); });
        report(SockException());
    } else if (code == "NetStream.Play.UnpublishNotify" || code == "NetStream.Play.Stop" ||
               code == "NetStream.Unpublish.Success") {
        fail(SockException(Err_eof, "rtmp " + code));
    }
}

void RtmpClient::onMedia(RtmpMessage &&msg) {
    if (!_demuxer) return;
    _alive.resetTime();
    _demuxer->inputTag(msg.type, msg.timestamp, msg.body);
}

void RtmpClient::startPublish() {
    auto src = _source.lock();
    if (!src) {
        fail(SockException(Err_shutdown, "the pushed source ended"));
        return;
    }
    std::vector<Buffer::Ptr> head;
    for (auto &pkt : src->configPackets()) head.push_back(pkt->rtmp(rtmpChunks));
    std::weak_ptr<RtmpClient> weak = std::static_pointer_cast<RtmpClient>(shared_from_this());
    _player.start(
        *this, src->getRing(), std::move(head),
        [](const FlvPacket::Ptr &pkt, std::vector<Buffer::Ptr> &out) { out.push_back(pkt->rtmp(rtmpChunks)); },
        [weak]() {
            if (auto self = weak.lock()) self->fail(SockException(Err_shutdown, "the pushed source ended"));
        });
}

}  // namespace mediakit
