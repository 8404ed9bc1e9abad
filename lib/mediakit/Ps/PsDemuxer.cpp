#include "mediakit/Ps/PsDemuxer.h"

#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/Annexb.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Extension/MpegCommon.h"
#include "mediakit/Util/Crc32.h"

#include <cstring>

namespace mediakit {

namespace {

constexpr size_t kMaxBuffer = 4 * 1024 * 1024;

bool isStartCode(const char *p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// The next pack header at or after p, or n when there is none.
size_t findPack(const char *p, size_t n) {
    for (size_t i = 0; i + 4 <= n; ++i) {
        auto q = static_cast<const char *>(memchr(p + i, 0, n - i));
        if (!q) {
            return n;
        }
        i = size_t(q - p);
        if (i + 4 <= n && isStartCode(p + i) && uint8_t(p[i + 3]) == 0xba) {
            return i;
        }
    }
    return n > 3 ? n - 3 : 0; // keep a possible split start code
}

// Whether a pack header starts in [p + from, p + n), from at least 1: a unit whose length runs past
// one was given a wrong length (the next pack came before its end).
bool packInside(const char *p, size_t from, size_t n) {
    const char *end = p + n;
    size_t prefix = 0;
    const char *q = findNalStart(p + from, end, &prefix);
    while (q < end) {
        const char *code = q + prefix - 3; // 00 00 01
        if (end - code < 5) {
            return false;
        }
        if (uint8_t(code[3]) == 0xba && (uint8_t(code[4]) & 0xc4) == 0x44) {
            return true;
        }
        q = findNalStart(code + 3, end, &prefix);
    }
    return false;
}

} // namespace

void PsDemuxer::input(const char *data, size_t len) {
    _buf.append(data, len);
    size_t pos = 0;
    while (pos < _buf.size()) {
        if (!_synced) {
            size_t at = findPack(_buf.data() + pos, _buf.size() - pos);
            _garbage += at;
            pos += at;
            if (pos + 4 > _buf.size()) {
                break;
            }
            _synced = true;
        }
        auto ret = parseOne(_buf.data() + pos, _buf.size() - pos);
        if (ret == 0) {
            break;
        }
        _unit_checked = 0;
        if (ret < 0) {
            // not a unit: resync on the next pack header
            _synced = false;
            ++_garbage;
            ++pos;
            continue;
        }
        pos += size_t(ret);
    }
    _buf.erase(0, pos);
    if (_buf.size() > kMaxBuffer) {
        _garbage += _buf.size();
        _buf.clear();
        _synced = false;
        _unit_checked = 0;
    }
}

ptrdiff_t PsDemuxer::parseOne(const char *p, size_t n) {
    if (n < 4) {
        return 0;
    }
    if (!isStartCode(p)) {
        return -1;
    }
    auto u = reinterpret_cast<const uint8_t *>(p);
    uint8_t code = u[3];
    if (code == 0xba) {
        if (n < 5) {
            return 0;
        }
        if ((u[4] & 0xc0) == 0x40) { // MPEG-2
            if (n < 14) {
                return 0;
            }
            size_t len = 14 + (u[13] & 0x07);
            return n < len ? 0 : ptrdiff_t(len);
        }
        if ((u[4] & 0xf0) == 0x20) { // MPEG-1
            return n < 12 ? 0 : 12;
        }
        return -1;
    }
    if (code == 0xb9) {
        return 4;
    }
    if (code < 0xbc && code != 0xbb) {
        return -1; // slice or sequence codes of an elementary stream: not PS
    }
    if (n < 6) {
        return 0;
    }
    size_t len = 6 + ((size_t(u[4]) << 8) | u[5]);
    if (n < len) {
        // a unit arrives in many pieces: search only what came since the last look (a pack header
        // may straddle the old end)
        size_t from = _unit_checked > 4 ? _unit_checked - 4 : 1;
        if (packInside(p, from, n)) {
            return -1;
        }
        _unit_checked = n;
        return 0;
    }
    if (code == 0xbc) {
        parsePsm(p, len);
    } else if ((code >= 0xc0 && code <= 0xef)) {
        onPes(code, p, len);
    }
    // 0xbb system header, 0xbd private 1, 0xbe padding, 0xbf private 2, others: skipped
    return ptrdiff_t(len);
}

void PsDemuxer::parsePsm(const char *p, size_t n) {
    auto u = reinterpret_cast<const uint8_t *>(p);
    // a map that fails its CRC is damaged: it names no codec
    if (n < 16 || crc32Mpeg(u, n - 4) != ((uint32_t(u[n - 4]) << 24) | (uint32_t(u[n - 3]) << 16) | (uint32_t(u[n - 2]) << 8) | u[n - 1])) {
        ++_bad_maps;
        return;
    }
    size_t info_len = (size_t(u[8]) << 8) | u[9];
    size_t pos = 10 + info_len;
    if (pos + 2 > n) {
        return;
    }
    size_t map_len = (size_t(u[pos]) << 8) | u[pos + 1];
    pos += 2;
    size_t end = std::min(pos + map_len, n - 4);
    while (pos + 4 <= end) {
        uint8_t type = u[pos], id = u[pos + 1];
        size_t es_info = (size_t(u[pos + 2]) << 8) | u[pos + 3];
        auto codec = mpegCodec(type);
        // a stream keeps the codec it was announced with
        auto st = _streams.find(id);
        if (codec != CodecInvalid && (st == _streams.end() || !st->second.announced)) {
            _psm[id] = codec;
        }
        pos += 4 + es_info;
    }
    if (_map_seen || _psm.empty()) {
        return;
    }
    _map_seen = true;
    for (auto &kv : _psm) {
        auto &st = _streams[kv.first];
        if (st.announced) {
            continue;
        }
        st.codec = kv.second;
        if (!st.announced) {
            st.announced = true;
            if (_on_track) {
                _on_track(st.codec);
            }
        }
    }
    if (_on_complete) {
        _on_complete();
    }
}

CodecId PsDemuxer::probe(uint8_t stream_id, const char *p, size_t n) const {
    if (stream_id >= 0xe0) {
        // only a sequence parameter set that parses tells the codec; until one comes (a key picture)
        // the stream stays undecided and its pictures are dropped
        CodecId found = CodecInvalid;
        forEachNal(p, n, [&](const char *nal, size_t size, size_t prefix) {
            nal += prefix;
            size -= prefix;
            if (found != CodecInvalid || !prefix || !size) {
                return;
            }
            if (parseH265Sps(nal, size)) {
                found = CodecH265;
            } else if (parseH264Sps(nal, size)) {
                found = CodecH264;
            }
        });
        return found;
    }
    if (n >= 2 && uint8_t(p[0]) == 0xff && (uint8_t(p[1]) & 0xe0) == 0xe0) {
        // ADTS has layer 0; other layers are MPEG audio, which we do not carry
        return (uint8_t(p[1]) & 0x06) == 0 && !aacConfigFromAdts(p, n).empty() ? CodecAAC : CodecInvalid;
    }
    // G.711 carries no header: A-law is a guess, made only for streams without a map
    return _map_seen || _bad_maps ? CodecInvalid : CodecG711A;
}

void PsDemuxer::onPes(uint8_t stream_id, const char *p, size_t n) {
    auto u = reinterpret_cast<const uint8_t *>(p);
    size_t pos = 6;
    bool has_pts = false, has_dts = false;
    uint64_t pts = 0, dts = 0;
    if (n > 8 && (u[6] & 0xc0) == 0x80) { // MPEG-2 PES header
        PesHeader header;
        if (!parsePesHeader(u, n, header)) {
            return;
        }
        has_pts = header.has_pts;
        has_dts = header.has_dts;
        pts = header.pts;
        dts = header.dts;
        pos = header.payload;
    } else { // MPEG-1 packet header
        while (pos < n && u[pos] == 0xff) {
            ++pos;
        }
        if (pos < n && (u[pos] & 0xc0) == 0x40) {
            pos += 2;
        }
        if (pos >= n) {
            return;
        }
        if ((u[pos] & 0xf0) == 0x20 && pos + 5 <= n) {
            has_pts = true;
            pts = readPesStamp(u + pos);
            pos += 5;
        } else if ((u[pos] & 0xf0) == 0x30 && pos + 10 <= n) {
            has_pts = has_dts = true;
            pts = readPesStamp(u + pos);
            dts = readPesStamp(u + pos + 5);
            pos += 10;
        } else if (u[pos] == 0x0f) {
            ++pos;
        } else {
            return;
        }
    }
    if (pos > n) {
        return;
    }
    auto &st = _streams[stream_id];
    if (has_pts && stream_id >= 0xe0) {
        // the stamp belongs to the first picture that starts in this packet; bytes before it end the
        // previous picture (muxers may cut pictures anywhere)
        if (st.codec == CodecInvalid) {
            auto it = _psm.find(stream_id);
            st.codec = it != _psm.end() ? it->second : probe(stream_id, p + pos, n - pos);
        }
        size_t start = pos + pictureStart(st.codec, p + pos, n - pos);
        if (start == n && !st.data.empty()) {
            // no picture starts here: keep collecting under the old stamp
            st.data.append(p + pos, n - pos);
            return;
        }
        st.data.append(p + pos, start - pos);
        pos = start;
    }
    if (has_pts && !st.data.empty()) {
        emit(stream_id, st);
    }
    if (has_pts) {
        const uint64_t pts90 = st.unwrap(pts);
        st.pts = pts90 / 90;
        st.dts = has_dts ? PesStampUnwrap::dtsBefore(pts90, dts) / 90 : st.pts;
        st.has_stamp = true;
    }
    st.data.append(p + pos, n - pos);
    if (st.data.size() > kMaxBuffer) {
        st.data.clear(); // a frame this large is broken input
    }
}

size_t PsDemuxer::pictureStart(CodecId codec, const char *p, size_t n) {
    const char *end = p + n;
    size_t prefix = 0;
    for (const char *q = findNalStart(p, end, &prefix); q < end; q = findNalStart(q + prefix, end, &prefix)) {
        const char *nal = q + prefix;
        if (nal >= end) {
            break;
        }
        auto b0 = uint8_t(nal[0]);
        bool starts = false;
        if (codec == CodecH265) {
            int type = (b0 >> 1) & 0x3f;
            starts = (type >= 32 && type <= 35) || type == 39 || (type < 32 && nal + 2 < end && (uint8_t(nal[2]) & 0x80));
        } else {
            int type = b0 & 0x1f;
            starts = (type >= 6 && type <= 9) || ((type == 1 || type == 5) && nal + 1 < end && (uint8_t(nal[1]) & 0x80));
        }
        if (starts) {
            return size_t(q - p);
        }
    }
    return n;
}

void PsDemuxer::emit(uint8_t stream_id, Stream &st) {
    if (st.codec == CodecInvalid) {
        auto it = _psm.find(stream_id);
        st.codec = it != _psm.end() ? it->second : probe(stream_id, st.data.data(), st.data.size());
    }
    if (st.codec == CodecInvalid || !st.has_stamp) {
        st.data.clear();
        return;
    }
    if (!st.announced) {
        st.announced = true;
        if (_on_track) {
            _on_track(st.codec);
        }
    }
    size_t prefix = 0;
    if (getTrackType(st.codec) == TrackVideo && st.data.size() >= 4 && isStartCode(st.data.data() + (st.data[2] == 0 ? 1 : 0))) {
        prefix = st.data[2] == 0 ? 4 : 3;
    }
    auto size = st.data.size();
    auto frame = FrameImp::create(_pool);
    frame->_codec_id = st.codec;
    frame->_dts = st.dts;
    frame->_pts = st.pts;
    frame->_prefix_size = prefix;
    frame->_buffer.swap(st.data);
    st.data = _pool->take();
    if (st.data.capacity() < size) {
        st.data.reserve(roundedCapacity(size + size / 4)); // the next frame is likely of a like size
    }
    if (_on_frame) {
        _on_frame(frame);
    }
}

void PsDemuxer::flush() {
    for (auto &kv : _streams) {
        if (!kv.second.data.empty()) {
            emit(kv.first, kv.second);
        }
    }
}

void PsDemuxer::onLoss() {
    flush();
    _buf.clear();
    _synced = false;
    _unit_checked = 0;
    for (auto &kv : _streams) {
        kv.second.has_stamp = false;
    }
}

} // namespace mediakit
