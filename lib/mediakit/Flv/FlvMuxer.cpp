/*
 * Builds FLV tags from frames of at most one video and one audio track. addTrack fixes the codecs
 * and the audio flag byte, configTags describes them for a new reader, and inputFrame wraps each
 * matching frame and hands it to _out before returning. Frames of other codecs are dropped. All
 * numbers are written big-endian.
 */
#include "mediakit/Flv/FlvMuxer.h"

#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Extension/CodecConfig.h"
#include "mediakit/Flv/Amf.h"
#include "mediakit/Util/BufferPool.h"

namespace mediakit {

namespace {
// Keeps only the low 24 bits, so callers deal with higher bits themselves.
void put24(std::string &b, uint32_t v) {
    b.push_back(char(v >> 16));
    b.push_back(char(v >> 8));
    b.push_back(char(v));
}
void put32(std::string &b, uint32_t v) {
    b.push_back(char(v >> 24));
    put24(b, v);
}

constexpr uint8_t kAvcCodecId = 7;
constexpr uint8_t kExHeader = 0x80;
constexpr uint8_t kExSequenceStart = 0, kExCodedFrames = 1;

} // namespace

std::string makeFlvHeader(bool has_audio, bool has_video) {
    std::string h("FLV\x01", 4);
    // Bit 2 stands for audio and bit 0 for video, so a stream with both gets 5. The 9 that follows
    // is the header's own length.
    h.push_back(char((has_audio ? 4 : 0) | (has_video ? 1 : 0)));
    put32(h, 9);
    put32(h, 0);
    return h;
}

// The timestamp is split: its low 24 bits come first and its top byte after them, so 0x01020304 is
// written 02 03 04 01. The closing size covers the 11-byte tag header and the body but not itself:
// 100 body bytes give 111.
void appendFlvTag(std::string &t, uint8_t type, uint32_t dts, const std::string &body) {
    t.reserve(t.size() + kFlvTagOverhead + body.size());
    t.push_back(char(type));
    put24(t, uint32_t(body.size()));
    put24(t, dts & 0xFFFFFF);
    t.push_back(char(dts >> 24));
    put24(t, 0);
    t += body;
    put32(t, uint32_t(body.size() + 11));
}

// A later track of the same kind replaces the earlier one. A video track whose configuration
// record is empty is refused, because no sequence header could be made from it.
bool FlvMuxer::addTrack(const Track::Ptr &track) {
    if (!track || !track->ready()) {
        return false;
    }
    switch (track->getCodecId()) {
        case CodecH264:
        case CodecH265:
            if (videoConfigRecord(*track).empty()) return false;
            _video = track;
            return true;
        case CodecAAC:
            _audio_flags = 0xAF;  // AAC, 44 kHz, 16 bit, stereo (fixed for AAC)
            _audio = track;
            return true;
        case CodecG711A:
        case CodecG711U: {
            auto a = std::static_pointer_cast<AudioTrack>(track);
            uint8_t format = track->getCodecId() == CodecG711A ? 7 : 8;
            // Format in the high nibble, 16-bit samples in bit 1, stereo in bit 0: mono A-law
            // gives 0x72 and stereo mu-law 0x83.
            _audio_flags = uint8_t((format << 4) | 0x02 | (a->getAudioChannel() > 1 ? 1 : 0));
            _audio = track;
            return true;
    }
    default: return false;
    }
}

FlvTag FlvMuxer::videoConfig() const {
    FlvTag tag;
    tag.type = kFlvVideo;
    tag.key = true;
    if (_video->getCodecId() == CodecH264) {
        // 0x17 is a key frame (1) of codec 7; then come packet type 0 and a zero composition time.
        tag.body = std::string("\x17\x00\x00\x00\x00", 5);
    } else {
        tag.body.push_back(char(kExHeader | (1 << 4) | kExSequenceStart));
        tag.body += "hvc1";
    }
    // the track's current parameter sets: a stream whose sets changed gets a new record
    tag.body += videoConfigRecord(*_video);
    return tag;
}

FlvTag FlvMuxer::audioConfig() const {
    FlvTag tag;
    tag.type = kFlvAudio;
    tag.body.push_back(char(_audio_flags));
    tag.body.push_back(0);
    tag.body += std::static_pointer_cast<AACTrack>(_audio)->getConfig();
    return tag;
}

// The script tag goes first, then the sequence headers. G.711 gets none, as its flag byte already
// says what a decoder needs.
std::vector<FlvTag> FlvMuxer::configTags() const {
    std::vector<FlvTag> tags;
    AmfValue meta(AmfValue::EcmaArray);
    meta.set("duration", 0.0);
    if (_video) {
        auto v = std::static_pointer_cast<VideoTrack>(_video);
        meta.set("width", double(v->getVideoWidth()));
        meta.set("height", double(v->getVideoHeight()));
        if (v->getVideoFps() > 0) meta.set("framerate", double(v->getVideoFps()));
        // H.264 is announced by its number and H.265 by its FourCC as a string.
        meta.set("videocodecid", _video->getCodecId() == CodecH264 ? 7.0 : AmfValue("hvc1"));
    }
    if (_audio) {
        auto a = std::static_pointer_cast<AudioTrack>(_audio);
        meta.set("audiocodecid", double(_audio_flags >> 4));
        meta.set("audiosamplerate", double(a->getAudioSampleRate()));
        meta.set("stereo", a->getAudioChannel() > 1);
    }
    AmfEncoder enc;
    enc << AmfValue("onMetaData") << meta;
    FlvTag script;
    script.type = kFlvScript;
    script.body = enc.take();
    tags.push_back(std::move(script));
    if (_video) tags.push_back(videoConfig());
    if (_audio && _audio->getCodecId() == CodecAAC) tags.push_back(audioConfig());
    return tags;
}

void FlvMuxer::inputFrame(const Frame::Ptr &frame) {
    auto codec = frame->getCodecId();
    FlvTag tag;
    // Takes over the last body's memory, so steady streams seldom allocate.
    tag.body.swap(_spare_body);
    tag.body.clear();
    tag.dts = uint32_t(frame->dts());
    if (_video && codec == _video->getCodecId()) {
        // Parameter sets travel in the sequence header instead, so frames holding only them make
        // no tag.
        if (frame->configFrame()) return;
        bool h265 = codec == CodecH265;
        LengthPrefixedNals nals(*frame, h265);
        if (!nals.size()) return;
        // With pts 1040 and dts 1000 this is 40. A negative offset such as -40 is masked to
        // 0xFFFFD8 below, its 24-bit two's complement form.
        int32_t cts = int32_t(int64_t(frame->pts()) - int64_t(frame->dts()));
        tag.type = kFlvVideo;
        tag.key = frame->keyFrame();
        uint8_t frame_type = tag.key ? 1 : 2;
        // The head is 5 bytes for H.264 (flags, packet type, 3-byte offset) and 8 for H.265, where
        // the FourCC replaces the packet type.
        tag.body.reserve(roundedCapacity((h265 ? 8 : 5) + nals.size()));
        if (!h265) {
            tag.body.push_back(char((frame_type << 4) | kAvcCodecId));
            tag.body.push_back(1);
        } else {
            tag.body.push_back(char(kExHeader | (frame_type << 4) | kExCodedFrames));
            tag.body += "hvc1";
        }
        put24(tag.body, uint32_t(cts) & 0xFFFFFF);
        nals.appendTo(tag.body);
    } else if (_audio && codec == _audio->getCodecId()) {
        tag.type = kFlvAudio;
        tag.body.push_back(char(_audio_flags));
        if (codec == CodecAAC) tag.body.push_back(1);
        // Removes the frame's own prefix, such as an ADTS header, which FLV does not carry.
        size_t skip = frame->prefixSize();
        if (frame->size() <= skip) return;
        tag.body.reserve(2 + frame->size() - skip);
        tag.body.append(frame->data() + skip, frame->size() - skip);
    } else {
        return;
    }
    _out(std::move(tag));
    // what the consumer left of the body (all of it, unless it took the string) serves the next tag
    _spare_body = std::move(tag.body);
}

} // namespace mediakit
