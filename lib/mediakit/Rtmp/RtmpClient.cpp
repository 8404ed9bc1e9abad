/*
 * Drives one RTMP session as a chain of replies. start parses the URL and connects, the connection
 * sends the client hello, the finished handshake sends connect, and the answers to connect and
 * createStream send the next commands, until onStatus learns that playing or publishing has
 * started. From then on received tags go through the demuxer to the sink, or the packets of a
 * local source go out; _publish picks the branch at each step. Refusals, protocol errors and the
 * end of the stream lead to fail.
 */
#include "mediakit/Rtmp/RtmpClient.h"

#include "mediakit/Rtmp/RtmpMedia.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

namespace {
constexpr double kConnectTxn = 1, kCreateStreamTxn = 2;
}  // namespace

RtmpClient::RtmpClient(const EventPoller::Ptr &poller)
    : TcpMediaClient(poller, "rtmp"), RtmpEndpoint(kDefaultChunkSize) {}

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
        // A colon inside brackets belongs to an IPv6 address, not to a port: "[::1]:1936" gives
        // host "[::1]" and port 1936, while "[::1]" keeps 1935.
        if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
            host = authority.substr(0, colon);
            int p = atoi(authority.c_str() + colon + 1);
            ok = p > 0 && p < 65536;
            port = uint16_t(p);
        }
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto app_end = path.find('/');
        // App and stream must both be non-empty. The app ends at the first slash: "live/a/b?k=1"
        // gives app "live" and stream "a/b?k=1".
        ok = ok && !host.empty() && app_end != std::string::npos && app_end > 0 && app_end + 1 < path.size();
        if (ok) {
            _app = path.substr(0, app_end);
            _stream = path.substr(app_end + 1);
            _tc_url = url.substr(0, scheme_end + 3) + authority + "/" + _app;
        }
        // Refuses blanks and control characters, which would otherwise go into the commands; the
        // cast lets bytes from 0x80 up pass where char is signed.
        for (char c : url) ok = ok && uint8_t(c) > 0x20 && c != 0x7f;
    }
    connectTo(ok, host, port);
}

void RtmpClient::onConnected() { send(RtmpClientHandshake::hello()); }

void RtmpClient::onError(const SockException &ex) {
    if (_demuxer && _sink) _sink->flush();
    TcpMediaClient::onError(ex);
}

void RtmpClient::onRecv(const Buffer::Ptr &buf) {
    // Exceptions from the parsers and handlers end this session instead of leaving the receive
    // callback.
    try {
        inputRtmp(buf->data(), buf->size());
    } catch (const std::exception &ex) {
        fail(SockException(Err_other, std::string("rtmp protocol error: ") + ex.what()));
    }
}

size_t RtmpClient::inputHandshake(const uint8_t *data, size_t size) {
    std::string c2;
    size_t used = _handshake.input(data, size, c2);
    // inputRtmp stops calling this method once the handshake is done, so C2 and connect go out
    // once, with C2 first.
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
    }
    return used;
}

// args still holds the name and the transaction at 0 and 1, so the information object of a reply
// is args[3]. An _error ends the session whatever transaction it answers.
void RtmpClient::onCommand(const std::string &name, double txn, const std::vector<AmfValue> &args) {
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
    // Results are matched by transaction number; those for 3 and 4, sent below, are not waited for
    // and match no branch.
    if (txn == kConnectTxn) {
        if (_publish) {
            // the published tags are cut into chunks of this size
            setChunkSize(uint32_t(kRtmpOutChunkSize));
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
            // User control event 3, Set Buffer Length, carries the stream id and 3000
            // milliseconds, big-endian: stream 1 gives 00 03 00 00 00 01 00 00 0B B8. The explicit
            // length 2 is needed because the literal starts with a zero byte, which would
            // otherwise end it.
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
        // Until the demuxer exists, onMedia drops what arrives. Its callbacks hold a bare this,
        // which is enough because the demuxer is a member and goes with the client.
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
    // Media counts as a sign of life here; commands do not reset the timer.
    _alive.resetTime();
    _demuxer->inputTag(msg.type, msg.timestamp, msg.body);
}

void RtmpClient::startPublish() {
    auto src = pushedSource();
    if (!src) return;
    std::vector<Buffer::Ptr> head;
    // Configuration packets lead, since a decoder cannot use the frames without them.
    for (auto &pkt : src->configPackets()) head.push_back(pkt->rtmp(rtmpChunks));
    startPush(*src, std::move(head),
              [](const FlvPacket::Ptr &pkt, std::vector<Buffer::Ptr> &out) { out.push_back(pkt->rtmp(rtmpChunks)); });
}

}  // namespace mediakit
