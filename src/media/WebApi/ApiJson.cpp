#include "media/WebApi/ApiJson.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpSocket.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Rtsp/RtspFormat.h"
#include "mediakit/Rtp/UdpPeer.h"

namespace toolkit {
class BufferList;
}

namespace {

bool onOwnerPoller(mediakit::MediaSource& source) {
    try {
        return source.getOwnerPoller()->isCurrentThread();
    } catch (...) {
        return false;
    }
}

// The member names of the descriptions, prepared once.
namespace member {
const JsonMemberName aliveSecond("aliveSecond");
const JsonMemberName app("app");
const JsonMemberName bytesSpeed("bytesSpeed");
const JsonMemberName channels("channels");
const JsonMemberName codec_id("codec_id");
const JsonMemberName codec_id_name("codec_id_name");
const JsonMemberName codec_type("codec_type");
const JsonMemberName createStamp("createStamp");
const JsonMemberName fps("fps");
const JsonMemberName frames("frames");
const JsonMemberName gop_interval_ms("gop_interval_ms");
const JsonMemberName gop_size("gop_size");
const JsonMemberName height("height");
const JsonMemberName identifier("identifier");
const JsonMemberName isRecordingHLS("isRecordingHLS");
const JsonMemberName key_frames("key_frames");
const JsonMemberName local_ip("local_ip");
const JsonMemberName local_port("local_port");
const JsonMemberName loss("loss");
const JsonMemberName originSock("originSock");
const JsonMemberName originType("originType");
const JsonMemberName originTypeStr("originTypeStr");
const JsonMemberName originUrl("originUrl");
const JsonMemberName peer_ip("peer_ip");
const JsonMemberName peer_port("peer_port");
const JsonMemberName readerCount("readerCount");
const JsonMemberName ready("ready");
const JsonMemberName sample_bit("sample_bit");
const JsonMemberName sample_rate("sample_rate");
const JsonMemberName schema("schema");
const JsonMemberName stream("stream");
const JsonMemberName totalReaderCount("totalReaderCount");
const JsonMemberName tracks("tracks");
const JsonMemberName vhost("vhost");
const JsonMemberName width("width");
}  // namespace member

// A Json::Value made with the calls of StyledJsonWriter, so that one description of a shape serves
// both. Beginning an object where there is one already adds to it.
class JsonValueBuilder {
public:
    explicit JsonValueBuilder(Json::Value& target) : _target(target) {}

    void key(std::string_view name) { _key.assign(name); }
    void key(const JsonMemberName& name) { key(name.name()); }
    void beginObject() { begin(Json::objectValue); }
    void endObject() { _stack.pop_back(); }
    void beginArray() { begin(Json::arrayValue); }
    void endArray() { _stack.pop_back(); }
    void value(std::string_view text) { slot() = Json::Value(text.data(), text.data() + text.size()); }
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(int64_t number) { slot() = Json::Value(static_cast<Json::Int64>(number)); }
    void value(uint64_t number) { slot() = Json::Value(static_cast<Json::UInt64>(number)); }
    void value(int number) { slot() = Json::Value(number); }
    void value(unsigned number) { slot() = Json::Value(number); }
    void value(double number) { slot() = Json::Value(number); }
    void value(bool flag) { slot() = Json::Value(flag); }
    void value(std::nullptr_t) { slot() = Json::Value(); }

private:
    Json::Value& slot() {
        if (_stack.empty()) return _target;
        Json::Value& top = *_stack.back();
        return top.isArray() ? top.append(Json::Value()) : top[_key];
    }
    void begin(Json::ValueType type) {
        Json::Value& container = slot();
        if (container.type() != type) container = Json::Value(type);
        _stack.push_back(&container);
    }

    Json::Value& _target;
    std::vector<Json::Value*> _stack;
    std::string _key;
};

// The members of a connection (in ascending name order, as every description here).
template <typename Out>
void describeSock(Out& out, toolkit::SockInfo& info) {
    out.key(member::identifier);
    out.value(info.getIdentifier());
    out.key(member::local_ip);
    out.value(info.get_local_ip());
    out.key(member::local_port);
    out.value(static_cast<unsigned>(info.get_local_port()));
    out.key(member::peer_ip);
    out.value(info.get_peer_ip());
    out.key(member::peer_port);
    out.value(static_cast<unsigned>(info.get_peer_port()));
}

template <typename Out>
void describeTrack(Out& out, mediakit::MediaSource& source, const mediakit::Track::Ptr& track, bool with_loss) {
    // One cast where the track type tells the class; no reference taken.
    const mediakit::VideoTrack* video = nullptr;
    const mediakit::AudioTrack* audio = nullptr;
    if (track->getTrackType() == mediakit::TrackAudio) {
        audio = dynamic_cast<const mediakit::AudioTrack*>(track.get());
        if (!audio) video = dynamic_cast<const mediakit::VideoTrack*>(track.get());
    } else {
        video = dynamic_cast<const mediakit::VideoTrack*>(track.get());
        if (!video) audio = dynamic_cast<const mediakit::AudioTrack*>(track.get());
    }
    out.beginObject();
    if (audio) {
        out.key(member::channels);
        out.value(audio->getAudioChannel());
    }
    out.key(member::codec_id);
    out.value(static_cast<int>(track->getCodecId()));
    out.key(member::codec_id_name);
    out.value(track->getCodecName());
    out.key(member::codec_type);
    out.value(static_cast<int>(track->getTrackType()));
    uint64_t gop_size = 0;
    uint64_t gop_interval = 0;
    if (video) {
        gop_size = video->getVideoGopSize();
        gop_interval = video->getVideoGopInterval();
        double fps = video->getVideoFps();
        if (fps <= 1 && gop_interval != 0) {
            fps = static_cast<double>(gop_size) * 1000.0 / static_cast<double>(gop_interval);
        }
        out.key(member::fps);
        out.value(std::round(fps));
    }
    out.key(member::frames);
    out.value(static_cast<uint64_t>(track->getFrames()));
    if (video) {
        out.key(member::gop_interval_ms);
        out.value(gop_interval);
        out.key(member::gop_size);
        out.value(gop_size);
        out.key(member::height);
        out.value(video->getVideoHeight());
        out.key(member::key_frames);
        out.value(static_cast<uint64_t>(video->getVideoKeyFrames()));
    }
    if (with_loss) {
        // -1: this track has no figure (another track's is not borrowed)
        out.key(member::loss);
        out.value(static_cast<double>(source.getLossRate(track->getTrackType())));
    }
    out.key(member::ready);
    out.value(track->ready());
    if (audio) {
        out.key(member::sample_bit);
        out.value(audio->getAudioSampleBit());
        out.key(member::sample_rate);
        out.value(audio->getAudioSampleRate());
    }
    if (video) {
        out.key(member::width);
        out.value(video->getVideoWidth());
    }
    out.endObject();
}

template <typename Out>
void describeSource(Out& out, mediakit::MediaSource& source) {
    out.beginObject();
    out.key(member::aliveSecond);
    out.value(static_cast<uint64_t>(source.getAliveSecond()));
    out.key(member::app);
    out.value(source.getApp());
    out.key(member::bytesSpeed);
    out.value(source.getBytesSpeed());
    out.key(member::createStamp);
    out.value(static_cast<uint64_t>(source.getCreateStamp()));
    out.key(member::isRecordingHLS);
    out.value(source.isRecording(0));
    out.key("isRecordingMP4");
    out.value(source.isRecording(1));
    out.key(member::originSock);
    if (auto sock = source.getOriginSock()) {
        out.beginObject();
        describeSock(out, *sock);
        out.endObject();
    } else {
        out.value(nullptr);
    }
    const auto origin_type = source.getOriginType();
    out.key(member::originType);
    out.value(static_cast<int>(origin_type));
    out.key(member::originTypeStr);
    out.value(mediakit::getOriginTypeString(origin_type));
    out.key(member::originUrl);
    out.value(source.getOriginUrl());
    out.key(member::readerCount);
    out.value(source.readerCount());
    out.key(member::schema);
    out.value(source.getSchema());
    out.key(member::stream);
    out.value(source.getId());
    out.key(member::totalReaderCount);
    out.value(source.totalReaderCount());
    const auto tracks = source.getTracks(false);
    if (!tracks.empty()) {
        const bool with_loss = onOwnerPoller(source);
        out.key(member::tracks);
        out.beginArray();
        for (const auto& track : tracks) {
            describeTrack(out, source, track, with_loss);
        }
        out.endArray();
    }
    out.key(member::vhost);
    out.value(source.getVhost());
    out.endObject();
}

}  // namespace

void sockInfoToJson(Json::Value& val, toolkit::SockInfo& info) {
    JsonValueBuilder builder(val);
    builder.beginObject();
    describeSock(builder, info);
    builder.endObject();
}

Json::Value mediaSourceToJson(mediakit::MediaSource& source) {
    Json::Value item;
    JsonValueBuilder builder(item);
    describeSource(builder, source);
    return item;
}

void writeMediaSource(StyledJsonWriter& writer, mediakit::MediaSource& source) { describeSource(writer, source); }

void collectObjectStatistics(const std::function<void(const Json::Value& data)>& cb) {
    Json::Value data;
    auto put = [&data](const char* key, size_t count) { data[key] = static_cast<Json::UInt64>(count); };
    put("MediaSource", toolkit::ObjectStatistic<mediakit::MediaSource>::count());
    put("MultiMediaSourceMuxer", mediakit::MultiMediaSourceMuxer::liveCount());
    put("TcpServer", toolkit::ObjectStatistic<toolkit::TcpServer>::count());
    put("TcpSession", toolkit::ObjectStatistic<toolkit::Session>::count());
    put("UdpServer", toolkit::ObjectStatistic<toolkit::UdpSocket>::count());
    put("UdpSession", toolkit::ObjectStatistic<mediakit::UdpPeer>::count());
    put("TcpClient", toolkit::ObjectStatistic<toolkit::TcpClient>::count());
    put("Socket", toolkit::ObjectStatistic<toolkit::Socket>::count());
    put("FrameImp", toolkit::ObjectStatistic<mediakit::FrameImp>::count());
    put("Frame", toolkit::ObjectStatistic<mediakit::Frame>::count());
    put("Buffer", toolkit::ObjectStatistic<toolkit::Buffer>::count());
    put("BufferRaw", toolkit::ObjectStatistic<toolkit::BufferRaw>::count());
    put("BufferLikeString", toolkit::ObjectStatistic<toolkit::BufferLikeString>::count());
    put("BufferList", toolkit::ObjectStatistic<toolkit::BufferList>::count());
    // The kit's nearest classes: the RTP packets of one frame on the RTSP ring, the packet RTMP and
    // HTTP-FLV readers take, accepted TCP sessions, UDP sockets, UDP peers of RTP ingest.
    put("RtpPacket", toolkit::ObjectStatistic<mediakit::RtspFrame>::count());
    put("RtmpPacket", toolkit::ObjectStatistic<mediakit::FlvPacket>::count());
    cb(data);
}
