/*
 * Each accepted frame becomes one program stream pack, built in a reused buffer and handed to the
 * callback before inputFrame returns. addTrack fills at most one video and one audio slot, and
 * inputFrame finds the frame's slot, writes the headers and slices the payload into PES packets.
 * Both addTrack and resetTracks clear _map_written, so the next pack that goes out carries the
 * system header and the map again. While a video track exists, nothing is written until a video
 * key frame can carry that map.
 */
#include "mediakit/Ps/PsMuxer.h"

#include "mediakit/Util/Crc32.h"
#include "mediakit/Extension/MpegCommon.h"

namespace mediakit {

namespace {

// The 33-bit clock is split 3+2+8+5+2+8+5 over five bytes, with marker bits set in between; moving
// one shift breaks every field after it.
void putPackHeader(std::string &out, uint64_t scr) {
    // At 90 kHz, 33 bits wrap after about 26.5 hours; the mask drops the higher bits.
    scr &= 0x1FFFFFFFFull;
    const uint32_t mux_rate = 6106; // 50-byte units per second, about 2.4 Mbit/s; informative only
    out.append("\x00\x00\x01\xba", 4);
    out.push_back(char(0x44 | (((scr >> 30) & 0x07) << 3) | ((scr >> 28) & 0x03)));
    out.push_back(char((scr >> 20) & 0xff));
    out.push_back(char((((scr >> 15) & 0x1f) << 3) | 0x04 | ((scr >> 13) & 0x03)));
    out.push_back(char((scr >> 5) & 0xff));
    out.push_back(char(((scr & 0x1f) << 3) | 0x04)); // SCR extension 0
    out.push_back(0x01);
    out.push_back(char((mux_rate >> 14) & 0xff));
    out.push_back(char((mux_rate >> 6) & 0xff));
    out.push_back(char(((mux_rate & 0x3f) << 2) | 0x03));
    out.push_back(char(0xf8)); // no stuffing
}

} // namespace

bool PsMuxer::addTrack(const Track::Ptr &track) {
    auto type = mpegStreamType(track->getCodecId());
    bool video = track->getTrackType() == TrackVideo;
    // A zero stream type means the codec has no entry for the map, so the track is refused before
    // a slot is used.
    if (!type || _count >= 2 || (video && _video >= 0) || (!video && _audio >= 0)) {
        return false;
    }
    _streams[_count] = Stream{track->getCodecId(), uint8_t(video ? 0xe0 : 0xc0), type};
    (video ? _video : _audio) = int(_count++);
    _map_written = false;
    // The version goes on counting across resetTracks, so a changed track set gets a new number;
    // writePsm keeps its low five bits.
    ++_psm_version;
    return true;
}

void PsMuxer::resetTracks() {
    _count = 0;
    _video = _audio = -1;
    _map_written = false;
    _audio_frames = 0;
}

void PsMuxer::writeSystemHeader(std::string &out) {
    // Six fixed bytes follow the length field, then three per stream: 12 with two tracks.
    size_t len = 6 + 3 * _count;
    out.append("\x00\x00\x01\xbb", 4);
    out.push_back(char((len >> 8) & 0xff));
    out.push_back(char(len & 0xff));
    const uint32_t rate_bound = 6106;
    out.push_back(char(0x80 | ((rate_bound >> 15) & 0x7f)));
    out.push_back(char((rate_bound >> 7) & 0xff));
    out.push_back(char(((rate_bound & 0x7f) << 1) | 0x01));
    out.push_back(char(((_audio >= 0 ? 1 : 0) << 2) | 0x00)); // audio bound, fixed 0, CSPS 0
    out.push_back(char(0xe0 | (_video >= 0 ? 1 : 0)));        // locks, marker, video bound
    out.push_back(char(0x7f));                                // no rate restriction, reserved
    for (size_t i = 0; i < _count; ++i) {
        bool video = int(i) == _video;
        out.push_back(char(_streams[i].stream_id));
        // buffer bound: video 1024 x 1 KB units, audio 32 x 128 B units
        uint16_t v = video ? uint16_t(0xe000 | 1024) : uint16_t(0xc000 | 32);
        out.push_back(char(v >> 8));
        out.push_back(char(v & 0xff));
    }
}

void PsMuxer::writePsm(std::string &out) {
    std::string psm;
    size_t es_len = 4 * _count;
    // With two tracks es_len is 8 and len is 18, so the whole map takes 24 bytes.
    size_t len = 10 + es_len; // after the length field, CRC included
    psm.append("\x00\x00\x01\xbc", 4);
    psm.push_back(char((len >> 8) & 0xff));
    psm.push_back(char(len & 0xff));
    psm.push_back(char(0xe0 | (_psm_version & 0x1f))); // current, version
    psm.push_back(char(0xff));                         // reserved, marker
    psm.push_back(0);                                  // program stream info length
    psm.push_back(0);
    psm.push_back(char((es_len >> 8) & 0xff));
    psm.push_back(char(es_len & 0xff));
    for (size_t i = 0; i < _count; ++i) {
        psm.push_back(char(_streams[i].stream_type));
        psm.push_back(char(_streams[i].stream_id));
        psm.push_back(0);
        psm.push_back(0);
    }
    // The sum covers everything from the start code to the last entry, the same range
    // PsDemuxer::parsePsm checks.
    auto crc = crc32Mpeg(reinterpret_cast<const uint8_t *>(psm.data()), psm.size());
    for (int i = 3; i >= 0; --i) {
        psm.push_back(char((crc >> (i * 8)) & 0xff));
    }
    out += psm;
}

bool PsMuxer::inputFrame(const Frame::Ptr &frame) {
    bool video = frame->getTrackType() == TrackVideo;
    int index = video ? _video : _audio;
    if (index < 0 || _streams[index].codec != frame->getCodecId() || !frame->size()) {
        return false;
    }
    // Without video, audio frames 0, 40, 80 and so on count as key, so a reader can join there;
    // with video, audio is never key.
    bool key = video ? frame->keyFrame() : (_video < 0 && _audio_frames % 40 == 0);
    if (!video) {
        ++_audio_frames;
    }
    if (_video >= 0 && !_map_written && !(video && key)) {
        return false; // start at a key frame
    }
    // Milliseconds become 90 kHz ticks: 40 ms is 3600.
    uint64_t pts = frame->pts() * 90, dts = frame->dts() * 90;
    _buf.clear();
    putPackHeader(_buf, dts);
    if (key || !_map_written) {
        writeSystemHeader(_buf);
        writePsm(_buf);
        _map_written = true;
        // A pack that had to carry the map is reported as key even if its frame was not due.
        key = true;
    }
    const char *p = frame->data();
    size_t left = frame->size();
    bool first = true;
    while (left) {
        // hdr counts the header bytes after the 6-byte prefix, because the 16-bit PES length
        // includes them. With the default limit a 100,000-byte frame is sent as 65,522 and 34,478
        // bytes.
        size_t hdr = first ? pesHeaderSize(pts, dts) - 6 : 3;
        size_t n = std::min(left, std::min(_max_pes_payload, size_t(65535) - hdr));
        if (first) {
            appendPesHeader(_buf, _streams[index].stream_id, n, pts, dts, false);
        } else {
            // Later packets carry no stamp and no optional fields, so a demuxer adds them to the
            // frame already being collected.
            size_t len = 3 + n;
            _buf.append("\x00\x00\x01", 3);
            _buf.push_back(char(_streams[index].stream_id));
            _buf.push_back(char((len >> 8) & 0xff));
            _buf.push_back(char(len & 0xff));
            _buf.push_back(char(0x80));
            _buf.push_back(0);
            _buf.push_back(0);
        }
        _buf.append(p, n);
        p += n;
        left -= n;
        first = false;
    }
    if (_cb) {
        // The pointer refers to _buf, which the next inputFrame clears; a receiver that keeps the
        // data must copy it.
        _cb(_buf.data(), _buf.size(), frame->dts(), key);
    }
    return true;
}

} // namespace mediakit
