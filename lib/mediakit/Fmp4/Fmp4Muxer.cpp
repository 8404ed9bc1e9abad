/*
 * Writes fragmented MP4: one init segment that describes the tracks, then one moof and mdat pair
 * per frame. addTrack must come first, since its ids tie the init segment to the fragments. The
 * init segment nests strings from the inside out, because each box starts with its size; fragment
 * instead uses precomputed sizes and writes straight into the caller's buffer. Times are in
 * milliseconds throughout, matching the timescale of 1000.
 */
#include "mediakit/Fmp4/Fmp4Muxer.h"

#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Extension/CodecConfig.h"
#include "mediakit/Util/BufferPool.h"

#include <optional>

namespace mediakit {

namespace {
void u8(std::string &b, uint32_t v) { b.push_back(char(v)); }
void u16(std::string &b, uint32_t v) {
    u8(b, v >> 8);
    u8(b, v);
}
void u32(std::string &b, uint32_t v) {
    u16(b, v >> 16);
    u16(b, v);
}
void u64(std::string &b, uint64_t v) {
    u32(b, uint32_t(v >> 32));
    u32(b, uint32_t(v));
}
// The size counts its own 4 bytes and the type, so a 16-byte payload gives 24.
std::string box(const char *type, const std::string &payload) {
    std::string b;
    u32(b, uint32_t(payload.size() + 8));
    b.append(type, 4);
    return b + payload;
}
// Version fills the top byte of the first word and flags the lower 24 bits.
std::string fullBox(const char *type, uint8_t version, uint32_t flags, const std::string &payload) {
    std::string p;
    u32(p, (uint32_t(version) << 24) | flags);
    return box(type, p + payload);
}
// The identity matrix: 1.0 is 0x00010000 in 16.16 fixed point, but 0x40000000 in the last entry,
// which is 2.30.
void matrix(std::string &b) {
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(b, v);
}
// Descriptor of an esds box with its one-byte length form extended to four bytes.
std::string descriptor(uint8_t tag, const std::string &payload) {
    // The length is split into 7-bit groups, and a set top bit says another byte follows: 200
    // becomes 80 80 81 48 in hex.
    std::string d;
    u8(d, tag);
    size_t n = payload.size();
    u8(d, 0x80 | ((n >> 21) & 0x7F));
    u8(d, 0x80 | ((n >> 14) & 0x7F));
    u8(d, 0x80 | ((n >> 7) & 0x7F));
    u8(d, n & 0x7F);
    return d + payload;
}
} // namespace

// Ids count up from 1, and a refused track uses none up.
bool Fmp4Muxer::addTrack(const Track::Ptr &track) {
    if (!track || !track->ready()) return false;
    TrackState t;
    t.track = track;
    t.id = uint32_t(_tracks.size() + 1);
    switch (track->getCodecId()) {
        case CodecH264:
        case CodecH265:
            t.config = videoConfigRecord(*track);
            break;
        case CodecAAC:
            t.config = std::static_pointer_cast<AACTrack>(track)->getConfig();
            break;
        case CodecG711A:
        case CodecG711U:
            // G.711 needs no configuration; the placeholder only gets it past the empty check
            // below.
            t.config = "-";
            break;
        default:
            return false;
    }
    if (t.config.empty()) return false;
    _tracks.push_back(std::move(t));
    return true;
}

std::string Fmp4Muxer::trak(const TrackState &t) const {
    bool video = t.track->getTrackType() == TrackVideo;
    int width = 0, height = 0;
    if (video) {
        auto v = std::static_pointer_cast<VideoTrack>(t.track);
        width = v->getVideoWidth();
        height = v->getVideoHeight();
    }
    std::string tkhd;
    u64(tkhd, 0); // creation, modification
    u32(tkhd, t.id);
    u32(tkhd, 0);
    u32(tkhd, 0); // duration
    u64(tkhd, 0);
    u16(tkhd, 0); // layer
    u16(tkhd, video ? 0 : 1); // alternate group
    // Volume in 8.8 fixed point: 1.0 for sound, 0 for pictures.
    u16(tkhd, video ? 0 : 0x0100);
    u16(tkhd, 0);
    matrix(tkhd);
    // Sizes are 16.16 fixed point, so a width of 1920 is stored as 0x07800000.
    u32(tkhd, uint32_t(width) << 16);
    u32(tkhd, uint32_t(height) << 16);

    std::string mdhd;
    u64(mdhd, 0);
    u32(mdhd, 1000);
    u32(mdhd, 0);
    u16(mdhd, 0x55C4); // "und"
    u16(mdhd, 0);
    std::string hdlr;
    u32(hdlr, 0);
    hdlr += video ? "vide" : "soun";
    hdlr.append(12, '\0');
    hdlr += video ? "VideoHandler" : "SoundHandler";
    hdlr.push_back('\0');

    std::string entry;
    entry.append(6, '\0');
    u16(entry, 1); // data reference index
    std::string sample_entry;
    auto codec = t.track->getCodecId();
    if (video) {
        entry.append(16, '\0');
        u16(entry, width);
        u16(entry, height);
        // Horizontal and vertical resolution, 72 dpi in 16.16 fixed point.
        u32(entry, 0x00480000);
        u32(entry, 0x00480000);
        u32(entry, 0);
        u16(entry, 1);
        entry.append(32, '\0');
        u16(entry, 0x0018);
        u16(entry, 0xFFFF);
        // the track's current parameter sets: a stream whose sets changed gets a new init segment
        entry += box(codec == CodecH264 ? "avcC" : "hvcC", videoConfigRecord(*t.track));
        sample_entry = box(codec == CodecH264 ? "avc1" : "hvc1", entry);
    } else {
        auto a = std::static_pointer_cast<AudioTrack>(t.track);
        entry.append(8, '\0');
        u16(entry, a->getAudioChannel());
        u16(entry, 16);
        u32(entry, 0);
        u32(entry, uint32_t(a->getAudioSampleRate()) << 16);
        if (codec == CodecAAC) {
            std::string dcd;
            u8(dcd, 0x40); // MPEG-4 audio
            u8(dcd, 0x15); // audio stream
            dcd.append(3, '\0');
            u32(dcd, 0);
            u32(dcd, 0);
            // Descriptors nest: 5 holds the AAC configuration and sits inside 4, while 3 wraps 4
            // and 6. The inner ones are built first because the outer lengths depend on them.
            dcd += descriptor(5, t.config);
            std::string es;
            u16(es, uint16_t(t.id));
            u8(es, 0);
            es += descriptor(4, dcd);
            es += descriptor(6, std::string(1, '\x02'));
            entry += fullBox("esds", 0, 0, descriptor(3, es));
            sample_entry = box("mp4a", entry);
        } else {
            sample_entry = box(codec == CodecG711A ? "alaw" : "ulaw", entry);
        }
    }
    std::string stsd;
    u32(stsd, 1);
    stsd += sample_entry;
    // The sample tables stay empty but present: the samples are described by the fragments.
    std::string empty_table;
    u32(empty_table, 0);
    std::string stsz;
    u32(stsz, 0);
    u32(stsz, 0);
    std::string stbl = fullBox("stsd", 0, 0, stsd) + fullBox("stts", 0, 0, empty_table) +
                       fullBox("stsc", 0, 0, empty_table) + fullBox("stsz", 0, 0, stsz) +
                       fullBox("stco", 0, 0, empty_table);
    std::string dref;
    u32(dref, 1);
    // Flag 1 says the media is in this same file, so the URL is left empty.
    dref += fullBox("url ", 0, 1, "");
    std::string media_header = video ? fullBox("vmhd", 0, 1, std::string(8, '\0')) : fullBox("smhd", 0, 0, std::string(4, '\0'));
    std::string minf = box("minf", media_header + box("dinf", fullBox("dref", 0, 0, dref)) + box("stbl", stbl));
    std::string mdia = box("mdia", fullBox("mdhd", 0, 0, mdhd) + fullBox("hdlr", 0, 0, hdlr) + minf);
    return box("trak", fullBox("tkhd", 0, 3, tkhd) + mdia);
}

std::string Fmp4Muxer::initSegment() const {
    std::string ftyp("isom", 4);
    u32(ftyp, 0x200);
    ftyp += "isomiso5iso6mp41";
    std::string mvhd;
    u64(mvhd, 0);
    u32(mvhd, 1000);
    u32(mvhd, 0);
    u32(mvhd, 0x00010000);
    u16(mvhd, 0x0100);
    mvhd.append(10, '\0');
    matrix(mvhd);
    mvhd.append(24, '\0');
    // Next free track id, one above the highest in use.
    u32(mvhd, uint32_t(_tracks.size() + 1));
    std::string moov = fullBox("mvhd", 0, 0, mvhd);
    std::string mvex;
    for (auto &t : _tracks) {
        moov += trak(t);
        std::string trex;
        // One trex per track, with the same id, tells players to expect fragments. Its zero
        // defaults do no harm, since each fragment states its own duration, size and flags.
        u32(trex, t.id);
        u32(trex, 1);
        u32(trex, 0);
        u32(trex, 0);
        u32(trex, 0);
        mvex += fullBox("trex", 0, 0, trex);
    }
    moov += box("mvex", mvex);
    return box("ftyp", ftyp) + box("moov", moov);
}

// Returns false before touching out or the track's timing when the frame has no track, holds only
// configuration or has no payload. tail_room reserves space for bytes the caller appends
// afterwards.
bool Fmp4Muxer::fragment(const Frame &frame, std::string &out, size_t tail_room) {
    TrackState *t = nullptr;
    for (auto &one : _tracks) {
        if (one.track->getCodecId() == frame.getCodecId()) t = &one;
    }
    if (!t || frame.configFrame()) return false;
    bool video = t->track->getTrackType() == TrackVideo;
    std::optional<LengthPrefixedNals> nals;
    const char *audio = frame.data() + frame.prefixSize();
    size_t sample_size = 0;
    if (video) {
        nals.emplace(frame, frame.getCodecId() == CodecH265);
        sample_size = nals->size();
    } else if (frame.size() > frame.prefixSize()) {
        sample_size = frame.size() - frame.prefixSize();
    }
    if (!sample_size) return false;
    uint64_t dts = frame.dts();
    // A frame's own duration is unknown until the next one arrives, so the gap since the previous
    // frame stands in for it: 1000 then 1040 gives 40. If dts does not advance, the last duration
    // is kept.
    if (t->started && dts > t->last_dts) {
        t->duration = uint32_t(dts - t->last_dts);
    } else if (!t->started) {
        auto a = std::dynamic_pointer_cast<AudioTrack>(t->track);
        if (video) {
            // First frames have no gap to measure, so video starts with 40 ms, as at 25 frames per
            // second.
            t->duration = 40;
        } else if (frame.getCodecId() == CodecAAC) {
            // An AAC frame holds 1024 samples: at 48000 Hz that is 21 ms, rounded down.
            t->duration = 1024000 / std::max(1, a->getAudioSampleRate());
        } else {
            // G.711 uses one byte per sample and channel, so 160 bytes of 8000 Hz mono last 20 ms.
            t->duration = uint32_t(sample_size * 1000 / std::max(1, a->getAudioSampleRate() * a->getAudioChannel()));
        }
    }
    t->started = true;
    t->last_dts = dts;
    bool key = video ? frame.keyFrame() : true;

    // box sizes are fixed, so everything is written in one pass
    constexpr uint32_t kMfhd = 12 + 4, kTfhd = 12 + 4, kTfdt = 12 + 8, kTrun = 12 + 4 + 4 + 16;
    // These come to 80 bytes for traf and 104 for moof. A field added to a box below must be added
    // here too, or the sizes and the data offset go wrong.
    constexpr uint32_t kTraf = 8 + kTfhd + kTfdt + kTrun, kMoof = 8 + kMfhd + kTraf;
    out.reserve(roundedCapacity(out.size() + kMoof + 8 + sample_size + tail_room));
    auto head = [&](uint32_t size, const char *type) {
        u32(out, size);
        out.append(type, 4);
    };
    auto fullHead = [&](uint32_t size, const char *type, uint8_t version, uint32_t flags) {
        head(size, type);
        u32(out, (uint32_t(version) << 24) | flags);
    };
    head(kMoof, "moof");
    fullHead(kMfhd, "mfhd", 0, 0);
    // Counted after the early returns, so rejected frames leave no gap in the sequence.
    u32(out, ++_sequence);
    head(kTraf, "traf");
    // This flag makes offsets count from the start of the moof, so a fragment does not depend on
    // its position in the stream.
    fullHead(kTfhd, "tfhd", 0, 0x020000);
    u32(out, t->id);
    fullHead(kTfdt, "tfdt", 1, 0);
    u64(out, dts);
    // The flags announce a data offset and, per sample, duration, size, flags and composition
    // offset, in the order written below. Version 1 makes that offset signed, so pts may lie
    // before dts.
    fullHead(kTrun, "trun", 1, 0x000F01);
    u32(out, 1);
    // With a 104-byte moof this is 112.
    u32(out, kMoof + 8); // data offset: the sample right after the mdat header
    u32(out, t->duration);
    u32(out, uint32_t(sample_size));
    // The first value marks a sample that depends on no other; the second one that does and is no
    // sync point.
    u32(out, key ? 0x02000000 : 0x01010000);
    u32(out, uint32_t(int32_t(int64_t(frame.pts()) - int64_t(dts))));
    head(uint32_t(sample_size + 8), "mdat");
    if (nals) {
        nals->appendTo(out);
    } else {
        out.append(audio, sample_size);
    }
    return true;
}

} // namespace mediakit
