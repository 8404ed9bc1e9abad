/*
 * Turns FLV tag bodies into tracks and frames. inputTag picks a path by tag type: script data sets
 * how many tracks to expect, while video and audio go to their own parsers. A sequence header
 * creates the track through addTrack, so coded AAC or video data that comes before its header is
 * dropped; G.711 has no header and creates its track from the first tag. Video parameter sets wait
 * in _video_config until videoFrame puts them before the next picture.
 */
#include "mediakit/Flv/FlvDemuxer.h"

#include "mediakit/Extension/AAC.h"
#include "mediakit/Flv/Amf.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Extension/CodecConfig.h"

namespace mediakit {

namespace {
// Reads a signed big-endian 24-bit value. Bytes FF FF D8 give 16777176, whose bit 23 is set, so
// 16777216 is subtracted and the result is -40.
int32_t si24(const uint8_t *p) {
    int32_t v = (int32_t(p[0]) << 16) | (int32_t(p[1]) << 8) | p[2];
    return (v & 0x800000) ? v - 0x1000000 : v;
}
constexpr uint8_t kAvc = 7, kHevcLegacy = 12;
}  // namespace

// Zero is a valid answer, for metadata that names neither codec, and differs from -1. The catch
// turns decoder exceptions on a damaged body into -1.
int FlvDemuxer::metadataTrackCount(const std::string &body) {
    try {
        AmfDecoder dec(reinterpret_cast<const uint8_t *>(body.data()), body.size());
        AmfValue v = dec.load();
        if (v.str() == "@setDataFrame") v = dec.load();
        if (v.str() != "onMetaData") return -1;
        AmfValue meta = dec.load();
        int expected = 0;
        for (auto *key : {"videocodecid", "audiocodecid"}) {
            auto &id = meta[key];
            if (id.type() == AmfValue::Number || id.type() == AmfValue::String) ++expected;
        }
        return expected;
    } catch (const std::exception &) {
        return -1;
    }
}

void FlvDemuxer::addTrack(const Track::Ptr &track) {
    _on_track(track);
    ++_added_tracks;
    checkTracksDone();
}

// Called from both addTrack and inputTag because metadata may come before or after the tracks. An
// expected count of 0 or -1 does not fire the callback, and _done keeps later tracks or repeated
// metadata from firing it again.
void FlvDemuxer::checkTracksDone() {
    if (!_done && _expected_tracks > 0 && _added_tracks >= _expected_tracks) {
        _done = true;
        if (_tracks_done) _tracks_done();
    }
}

void FlvDemuxer::inputTag(uint8_t type, uint32_t dts, const std::string &body) {
    if (body.empty()) return;
    if (type == 18) {
        int expected = metadataTrackCount(body);
        if (expected >= 0) {
            _expected_tracks = expected;
            checkTracksDone();
        }
    } else if (type == 9) {
        inputVideo(dts, body);
    } else if (type == 8) {
        inputAudio(dts, body);
    }
}

void FlvDemuxer::inputVideo(uint32_t dts, const std::string &body) {
    auto *p = reinterpret_cast<const uint8_t *>(body.data());
    size_t n = body.size();
    // The top bit of the nibble is the enhanced-form flag, so it is masked off: 0x90 gives 9, then
    // 1, a key frame just like 0x17.
    bool key = ((p[0] >> 4) & 0x07) == 1;
    CodecId codec;
    int packet_type;
    size_t head;
    int32_t cts = 0;
    if (p[0] & 0x80) {
        // enhanced form: packet type in the low bits, FourCC follows
        if (n < 5 || body.compare(1, 4, "hvc1") != 0) return;
        codec = CodecH265;
        packet_type = p[0] & 0x0F;
        head = 5;
        if (packet_type == 1) {
            if (n < 8) return;
            cts = si24(p + 5);
            head = 8;
        } else if (packet_type == 3) {
            packet_type = 1;  // coded frames without composition time
        } else if (packet_type != 0) {
            return;
        }
    } else {
        uint8_t id = p[0] & 0x0F;
        if ((id != kAvc && id != kHevcLegacy) || n < 5) return;
        codec = id == kAvc ? CodecH264 : CodecH265;
        packet_type = p[1];
        cts = si24(p + 2);
        head = 5;
    }
    if (packet_type == 0) {
        std::string record = body.substr(head);
        auto sets = codec == CodecH264 ? parseAvcConfig(record) : parseHevcConfig(record);
        if (sets.empty()) return;
        // Only the first usable sequence header announces the track; later ones of the same codec
        // just replace the pending parameter sets.
        if (!_video) {
            _video = makeTrack(codec);
            addTrack(_video);
        }
        if (_video->getCodecId() != codec) return;
        // parameter sets go in front of the next picture, with its time stamps: as a frame of their
        // own (no composition offset) they would give that picture a wrong presentation time
        _video_config.clear();
        for (auto &s : sets) _video_config += std::string("\0\0\0\1", 4) + s;
        return;
    }
    if (packet_type != 1 || !_video || _video->getCodecId() != codec) return;
    videoFrame(codec, dts, cts, key, body.data() + head, n - head);
}

// Rewrites 4-byte length prefixes as start codes, behind any pending parameter sets. Working on a
// copy of _video_config means that a dropped picture leaves the sets in place for the next one.
void FlvDemuxer::videoFrame(CodecId codec, uint32_t dts, int32_t cts, bool key, const char *data, size_t size) {
    std::string annexb = _video_config;
    annexb.reserve(annexb.size() + size + 16);
    size_t off = 0;
    while (off + 4 <= size) {
        size_t len = (size_t(uint8_t(data[off])) << 24) | (size_t(uint8_t(data[off + 1])) << 16) |
                     (size_t(uint8_t(data[off + 2])) << 8) | uint8_t(data[off + 3]);
        off += 4;
        // Comparing with the bytes left, rather than adding len to off, cannot overflow, since off
        // is at most size here.
        if (len == 0 || len > size - off) return;  // damaged: drop the picture
        annexb.append("\0\0\0\1", 4);
        annexb.append(data + off, len);
        off += len;
    }
    if (annexb.size() == _video_config.size()) return;
    _video_config.clear();
    // Signed 64-bit arithmetic lets a negative offset show. With dts 20 and cts -40 the sum is
    // -20, so the frame falls back to pts 20.
    int64_t pts = int64_t(dts) + cts;
    auto f = FrameImp::create(codec, std::move(annexb), dts, uint64_t(pts < 0 ? dts : pts), 4);
    f->_key = key;
    _on_frame(f);
}

void FlvDemuxer::inputAudio(uint32_t dts, const std::string &body) {
    auto *p = reinterpret_cast<const uint8_t *>(body.data());
    uint8_t format = p[0] >> 4;
    if (format == 10) {
        if (body.size() < 3) return;
        if (p[1] == 0) {
            // Later AAC sequence headers are ignored once an audio track exists.
            if (!_audio) {
                auto track = std::make_shared<AACTrack>(body.substr(2));
                if (!track->ready()) return;
                _audio = track;
                addTrack(_audio);
            }
            return;
        }
        if (!_audio || _audio->getCodecId() != CodecAAC) return;
        auto cfg = std::static_pointer_cast<AACTrack>(_audio)->getConfig();
        // The header is built for the payload without its two FLV bytes, and its length is passed
        // on as the frame's prefix size so that consumers can skip it.
        std::string adts = makeAdtsHeader(cfg, body.size() - 2);
        if (adts.empty()) return;
        size_t prefix = adts.size();
        adts.append(body, 2, std::string::npos);
        _on_frame(FrameImp::create(CodecAAC, std::move(adts), dts, dts, prefix));
        return;
    }
    if (format == 7 || format == 8) {
        CodecId codec = format == 7 ? CodecG711A : CodecG711U;
        if (!_audio) {
            // The rate is fixed at 8000 whatever the tag's rate bits say; only the lowest bit,
            // stereo, is read.
            _audio = makeTrack(codec, 8000, (p[0] & 1) ? 2 : 1);
            addTrack(_audio);
        }
        if (_audio->getCodecId() != codec || body.size() < 2) return;
        _on_frame(FrameImp::create(codec, body.substr(1), dts, dts, 0));
    }
}

}  // namespace mediakit
