#include "media/WebApi/ApiJson.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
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

bool onOwnerPoller(mediakit::MediaSource::Owner& owner) {
    try {
        return owner.onOwnerPoller();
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
const JsonMemberName isRecordingMP4("isRecordingMP4");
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
    template <typename T>
    void live(T number) {
        value(number);
    }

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

// A figure that moves all the time (seconds alive, readers, frames): written afresh each time, so
// two readings that differ only in such figures compare equal.
template <typename T>
struct Live {
    T value{};
    bool operator==(const Live&) const { return true; }
    // whether both have the same text (-0 and 0 do not)
    bool same(const Live& other) const { return std::memcmp(&value, &other.value, sizeof(T)) == 0; }
};

// The members of a connection, read once.
struct SockFigures {
    std::string identifier;
    std::string local_ip;
    unsigned local_port = 0;
    std::string peer_ip;
    unsigned peer_port = 0;
    bool operator==(const SockFigures&) const = default;
};

// What a description shows of a track, read once.
struct TrackFigures {
    bool audio = false;
    bool video = false;
    int channels = 0;
    int codec_id = 0;
    const char* codec_name = nullptr;
    int codec_type = 0;
    double fps = 0;
    Live<uint64_t> frames;
    uint64_t gop_interval = 0;
    uint64_t gop_size = 0;
    int height = 0;
    Live<uint64_t> key_frames;
    bool with_loss = false;
    Live<double> loss;
    bool ready = false;
    int sample_bit = 0;
    int sample_rate = 0;
    int width = 0;
    bool operator==(const TrackFigures&) const = default;
};

// What a description shows of a source besides its names and creation stamp, which never change.
struct SourceFigures {
    Live<uint64_t> alive;
    Live<int> bytes_speed;
    bool recording_hls = false;
    bool recording_mp4 = false;
    std::optional<SockFigures> sock;
    mediakit::MediaOriginType origin_type = mediakit::MediaOriginType::unknown;
    std::string origin_url;
    Live<int> readers;
    Live<int> total_readers;
    std::vector<TrackFigures> tracks;
    bool operator==(const SourceFigures&) const = default;
};

void readSock(SockFigures& out, toolkit::SockInfo& info) {
    out.identifier = info.getIdentifier();
    out.local_ip = info.get_local_ip();
    out.local_port = info.get_local_port();
    out.peer_ip = info.get_peer_ip();
    out.peer_port = info.get_peer_port();
}

// The figures of the track alone (its loss is the owner's: see readSource).
void readTrack(TrackFigures& out, const mediakit::Track::Ptr& track) {
    const mediakit::VideoTrack* video = track->asVideo();
    const mediakit::AudioTrack* audio = track->asAudio();
    // every member is set below: a reset of the whole record first cost more than the reading
    out.audio = audio != nullptr;
    out.video = video != nullptr;
    out.channels = audio ? audio->getAudioChannel() : 0;
    out.sample_bit = audio ? audio->getAudioSampleBit() : 0;
    out.sample_rate = audio ? audio->getAudioSampleRate() : 0;
    out.codec_id = static_cast<int>(track->getCodecId());
    out.codec_name = track->getCodecName();
    out.codec_type = static_cast<int>(track->getTrackType());
    if (video) {
        out.gop_size = video->getVideoGopSize();
        out.gop_interval = video->getVideoGopInterval();
        double fps = video->getVideoFps();
        if (fps <= 1 && out.gop_interval != 0) {
            fps = static_cast<double>(out.gop_size) * 1000.0 / static_cast<double>(out.gop_interval);
        }
        out.fps = std::round(fps);
        out.height = video->getVideoHeight();
        out.key_frames.value = video->getVideoKeyFrames();
        out.width = video->getVideoWidth();
    } else {
        out.gop_size = out.gop_interval = 0;
        out.fps = 0;
        out.height = out.width = 0;
        out.key_frames.value = 0;
    }
    out.frames.value = track->getFrames();
    out.ready = track->ready();
}

// Reads into out at the clock reading now_ms, keeping the room its strings and lists already have.
void readSource(SourceFigures& out, mediakit::MediaSource& source, uint64_t now_ms) {
    auto owner = source.owner();
    out.alive.value = source.getAliveSecond(now_ms);
    out.bytes_speed.value = source.getBytesSpeed(mediakit::TrackInvalid, now_ms);
    out.recording_hls = owner.isRecording(0);
    out.recording_mp4 = owner.isRecording(1);
    if (auto sock = owner.getOriginSock()) {
        readSock(out.sock.has_value() ? *out.sock : out.sock.emplace(), *sock);
    } else {
        out.sock.reset();
    }
    out.origin_type = owner.getOriginType();
    owner.getOriginUrl(out.origin_url);
    out.readers.value = source.readerCount();
    out.total_readers.value = owner.totalReaderCount();
    // the tracks are read in place, under their owner's lock: the loss figures, which ask the owner,
    // come after
    size_t count = 0;
    source.forEachTrack(false, [&out, &count](const mediakit::Track::Ptr& track) {
        if (count == out.tracks.size()) out.tracks.emplace_back();
        readTrack(out.tracks[count++], track);
    });
    out.tracks.resize(count);
    const bool with_loss = count && onOwnerPoller(owner);
    for (auto& track : out.tracks) {
        // -1: this track has no figure (another track's is not borrowed)
        track.with_loss = with_loss;
        if (with_loss) {
            track.loss.value =
                static_cast<double>(owner.getLossRate(static_cast<mediakit::TrackType>(track.codec_type)));
        }
    }
}

// Whether two readings that compare equal have the same live figures too.
bool sameLiveFigures(const SourceFigures& a, const SourceFigures& b) {
    if (!a.alive.same(b.alive) || !a.bytes_speed.same(b.bytes_speed) || !a.readers.same(b.readers) ||
        !a.total_readers.same(b.total_readers)) {
        return false;
    }
    for (size_t i = 0; i < a.tracks.size(); ++i) {
        const TrackFigures& x = a.tracks[i];
        const TrackFigures& y = b.tracks[i];
        if (!x.frames.same(y.frames) || !x.key_frames.same(y.key_frames) || !x.loss.same(y.loss)) return false;
    }
    return true;
}

// The members of a connection (in ascending name order, as every description here).
template <typename Out>
void describeSock(Out& out, const SockFigures& sock) {
    out.key(member::identifier);
    out.value(sock.identifier);
    out.key(member::local_ip);
    out.value(sock.local_ip);
    out.key(member::local_port);
    out.value(sock.local_port);
    out.key(member::peer_ip);
    out.value(sock.peer_ip);
    out.key(member::peer_port);
    out.value(sock.peer_port);
}

template <typename Out>
void describeTrack(Out& out, const TrackFigures& track) {
    out.beginObject();
    if (track.audio) {
        out.key(member::channels);
        out.value(track.channels);
    }
    out.key(member::codec_id);
    out.value(track.codec_id);
    out.key(member::codec_id_name);
    out.value(track.codec_name);
    out.key(member::codec_type);
    out.value(track.codec_type);
    if (track.video) {
        out.key(member::fps);
        out.value(track.fps);
    }
    out.key(member::frames);
    out.live(track.frames.value);
    if (track.video) {
        out.key(member::gop_interval_ms);
        out.value(track.gop_interval);
        out.key(member::gop_size);
        out.value(track.gop_size);
        out.key(member::height);
        out.value(track.height);
        out.key(member::key_frames);
        out.live(track.key_frames.value);
    }
    if (track.with_loss) {
        out.key(member::loss);
        out.live(track.loss.value);
    }
    out.key(member::ready);
    out.value(track.ready);
    if (track.audio) {
        out.key(member::sample_bit);
        out.value(track.sample_bit);
        out.key(member::sample_rate);
        out.value(track.sample_rate);
    }
    if (track.video) {
        out.key(member::width);
        out.value(track.width);
    }
    out.endObject();
}

template <typename Out>
void describeSource(Out& out, const mediakit::MediaSource& source, const SourceFigures& figures) {
    out.beginObject();
    out.key(member::aliveSecond);
    out.live(figures.alive.value);
    out.key(member::app);
    out.value(source.getApp());
    out.key(member::bytesSpeed);
    out.live(figures.bytes_speed.value);
    out.key(member::createStamp);
    out.value(static_cast<uint64_t>(source.getCreateStamp()));
    out.key(member::isRecordingHLS);
    out.value(figures.recording_hls);
    out.key(member::isRecordingMP4);
    out.value(figures.recording_mp4);
    out.key(member::originSock);
    if (figures.sock) {
        out.beginObject();
        describeSock(out, *figures.sock);
        out.endObject();
    } else {
        out.value(nullptr);
    }
    out.key(member::originType);
    out.value(static_cast<int>(figures.origin_type));
    out.key(member::originTypeStr);
    out.value(mediakit::getOriginTypeString(figures.origin_type));
    out.key(member::originUrl);
    out.value(figures.origin_url);
    out.key(member::readerCount);
    out.live(figures.readers.value);
    out.key(member::schema);
    out.value(source.getSchema());
    out.key(member::stream);
    out.value(source.getId());
    out.key(member::totalReaderCount);
    out.live(figures.total_readers.value);
    if (!figures.tracks.empty()) {
        out.key(member::tracks);
        out.beginArray();
        for (const auto& track : figures.tracks) describeTrack(out, track);
        out.endArray();
    }
    out.key(member::vhost);
    out.value(source.getVhost());
    out.endObject();
}

// The text of a source's description as last written on this thread, and where its live figures lie
// in it.
struct SourceText {
    std::weak_ptr<const mediakit::MediaSource> source;  // none while the text is not whole
    // where the text was written: its nesting, and whether as a member's value
    size_t depth = 0;
    bool member_value = false;
    SourceFigures figures;
    std::string text;
    std::vector<std::pair<size_t, size_t>> live;  // [begin, end) of each live figure's text
};

// Writes a description through a StyledJsonWriter and notes where its live figures lie.
class RecordingWriter {
public:
    RecordingWriter(StyledJsonWriter& writer, SourceText& record) : _writer(writer), _record(record) {}

    void key(const JsonMemberName& name) { _writer.key(name); }
    void beginObject() {
        _writer.beginObject();
        // what the writer put before the value (a separator) is not part of it
        if (_nesting++ == 0) _begin = _writer.written().size();
    }
    void endObject() {
        _writer.endObject();
        if (--_nesting == 0) _record.text.assign(_writer.written().substr(_begin));
    }
    void beginArray() { ++_nesting, _writer.beginArray(); }
    void endArray() { --_nesting, _writer.endArray(); }
    template <typename T>
    void value(const T& v) {
        _writer.value(v);
    }
    template <typename T>
    void live(T v) {
        const size_t begin = _writer.written().size() - _begin;
        _writer.value(v);
        _record.live.emplace_back(begin, _writer.written().size() - _begin);
    }

private:
    StyledJsonWriter& _writer;
    SourceText& _record;
    size_t _begin = 0;
    int _nesting = 0;
};

// Writes a text written before with the live figures of a new reading in place of the old ones, and
// keeps the new text in the record.
class ReplayingWriter {
public:
    ReplayingWriter(JsonTextBuffer& out, SourceText& record) : _out(out), _record(record), _begin(out.size()) {}
    // the text after the last live figure
    void finish() {
        _out.put(std::string_view(_record.text).substr(_at));
        _record.text.assign(_out.data() + _begin, _out.size() - _begin);
    }

    void key(const JsonMemberName&) {}
    void beginObject() {}
    void endObject() {}
    void beginArray() {}
    void endArray() {}
    template <typename T>
    void value(const T&) {}
    void live(uint64_t v) { next(), _out.putNumber(v), noteEnd(); }
    void live(int v) { next(), _out.putNumber(static_cast<int64_t>(v)), noteEnd(); }
    void live(double v) { next(), _out.putNumber(v), noteEnd(); }

private:
    // the text up to the next live figure
    void next() {
        const auto [begin, end] = _record.live[_index];
        _out.put(std::string_view(_record.text).substr(_at, begin - _at));
        _at = end;
        _record.live[_index].first = _out.size() - _begin;
    }
    // where the figure just written ends in the new text
    void noteEnd() { _record.live[_index++].second = _out.size() - _begin; }

    JsonTextBuffer& _out;
    SourceText& _record;
    const size_t _begin;
    size_t _index = 0;
    size_t _at = 0;
};

// The texts written on this thread, by source. A thread keeps its own, so that listings on different
// pollers never wait for each other. They are kept in the order of the last walk, which the next walk
// mostly follows: the text of a source is then the one after the last, found without a hash lookup.
class SourceTexts {
public:
    void write(StyledJsonWriter& writer, mediakit::MediaSource& source, uint64_t now_ms) {
        readSource(_reading, source, now_ms);
        const auto [record, added] = find(&source);
        if (!added && !record.source.expired() && record.depth == writer.depth() &&
            record.member_value == writer.memberValue() && record.figures == _reading) {
            JsonTextBuffer& out = writer.rawValue();
            if (sameLiveFigures(record.figures, _reading)) {
                out.put(record.text);
                return;
            }
            ReplayingWriter replay(out, record);
            describeSource(replay, source, _reading);
            replay.finish();
            std::swap(record.figures, _reading);
            return;
        }
        record.source.reset();
        record.depth = writer.depth();
        record.member_value = writer.memberValue();
        record.live.clear();
        RecordingWriter recorder(writer, record);
        describeSource(recorder, source, _reading);
        std::swap(record.figures, _reading);
        record.source = source.weak_from_this();
        if (added && _texts.size() >= _prune_at) prune();
    }

private:
    struct Entry {
        const mediakit::MediaSource* key;
        SourceText text;
    };

    // the text kept for key, and whether it was just added
    std::pair<SourceText&, bool> find(const mediakit::MediaSource* key) {
        size_t at = _next;
        bool added = false;
        if (at >= _texts.size() || _texts[at].key != key) {
            auto [it, inserted] = _index.try_emplace(key, _texts.size());
            if (inserted) _texts.push_back(Entry{key, {}});
            at = it->second;
            added = inserted;
            // moved to where the walk is, so that the next walk in this order finds it there
            if (_next < _texts.size() && at != _next) {
                std::swap(_texts[at], _texts[_next]);
                _index[_texts[at].key] = at;
                it->second = at = _next;
            }
        }
        _next = at + 1;
        return {_texts[at].text, added};
    }

    // drops the texts of sources that are gone
    void prune() {
        std::erase_if(_texts, [](const Entry& entry) { return entry.text.source.expired(); });
        _index.clear();
        for (size_t i = 0; i < _texts.size(); ++i) _index.emplace(_texts[i].key, i);
        _next = 0;
        _prune_at = std::max<size_t>(64, _texts.size() * 2);
    }

    std::vector<Entry> _texts;
    std::unordered_map<const mediakit::MediaSource*, size_t> _index;  // where each text is in _texts
    size_t _next = 0;  // where the text of the next source is looked for first
    size_t _prune_at = 64;
    SourceFigures _reading;
};

}  // namespace

void sockInfoToJson(Json::Value& val, toolkit::SockInfo& info) {
    SockFigures sock;
    readSock(sock, info);
    JsonValueBuilder builder(val);
    builder.beginObject();
    describeSock(builder, sock);
    builder.endObject();
}

Json::Value mediaSourceToJson(mediakit::MediaSource& source) {
    Json::Value item;
    SourceFigures figures;
    readSource(figures, source, toolkit::getCurrentMillisecond());
    JsonValueBuilder builder(item);
    describeSource(builder, source, figures);
    return item;
}

void writeMediaSource(StyledJsonWriter& writer, mediakit::MediaSource& source, uint64_t now_ms) {
    thread_local SourceTexts texts;
    texts.write(writer, source, now_ms);
}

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
