/*
 * Packs AAC and G.711 frames into RTP payloads and unpacks them again. The AAC encoder puts one
 * frame, or a piece of one, in a packet, while its decoder also accepts several units per packet
 * and joins pieces in _frag. Both decoders widen the 32-bit RTP time through extend() before
 * turning it into milliseconds.
 */
#include "mediakit/Rtp/AudioRtp.h"

namespace mediakit {

namespace {
// 32-bit RTP time extended to 64 bits across wrap-around.
uint64_t extend(bool &have, uint32_t &last, uint64_t &ext, uint32_t stamp) {
    if (!have) {
        have = true;
        ext = stamp;
    } else {
        // The signed difference carries over the wrap: from 0xFFFFFFF0 to 0x10 adds 32, and a
        // slightly older stamp steps back.
        ext += int32_t(stamp - last);
    }
    last = stamp;
    return ext;
}
} // namespace

AacRtpEncoder::AacRtpEncoder(uint32_t ssrc, uint32_t sample_rate, uint8_t pt, size_t max_payload)
    : RtpEncoder(ssrc, pt, sample_rate, max_payload) {}

void AacRtpEncoder::inputFrame(const uint8_t *data, size_t size, uint64_t pts) {
    if (!size || size > 0x1FFF) {
        return; // 13-bit AU size
    }
    // The first two bytes say that 16 header bits follow; the size then fills the upper 13. For
    // 300 bytes the header is 00 10 09 60. Each fragment repeats the size of the whole frame.
    uint8_t hdr[4] = {0x00, 0x10, uint8_t(size >> 5), uint8_t((size & 0x1F) << 3)};
    size_t chunk = maxPayload() - sizeof(hdr);
    for (size_t off = 0; off < size; off += chunk) {
        size_t len = std::min(chunk, size - off);
        emit(hdr, sizeof(hdr), data + off, len, pts, off + len == size, false);
    }
}

uint64_t AacRtpDecoder::stampMs(uint32_t stamp) { return extend(_have_stamp, _last, _ext, stamp) * 1000 / _rate; }

void AacRtpDecoder::inputRtp(const RtpInfo &rtp) {
    auto *p = reinterpret_cast<const uint8_t *>(rtp.payload);
    size_t n = rtp.payload_size;
    if (n < 2) {
        ++_dropped;
        return;
    }
    size_t hdr_bits = (size_t(p[0]) << 8) | p[1];
    size_t hdr_bytes = (hdr_bits + 7) / 8;
    // Units are read with 16-bit headers, so any other total length can't be split into them.
    if (hdr_bits == 0 || hdr_bits % 16 || 2 + hdr_bytes > n) {
        ++_dropped;
        return;
    }
    size_t count = hdr_bits / 16;
    const uint8_t *hdrs = p + 2;
    const uint8_t *body = p + 2 + hdr_bytes;
    size_t left = n - 2 - hdr_bytes;
    uint64_t base = stampMs(rtp.stamp);
    if (count == 1) {
        size_t au = (size_t(hdrs[0]) << 5) | (hdrs[1] >> 3);
        // A body shorter than its unit size is a fragment. A whole unit arriving while _frag holds
        // data comes here too, and a different stamp or size then discards the stale pieces.
        if (au && (left < au || !_frag.empty())) {
            // a fragment of a larger unit
            if (_frag.empty() || _frag_stamp != rtp.stamp || _frag_size != au) {
                _frag.clear();
                _frag_size = au;
                _frag_stamp = rtp.stamp;
            }
            _frag.append(reinterpret_cast<const char *>(body), left);
            // The marker ends the unit even when bytes are missing, which counts as one drop.
            if (_frag.size() >= _frag_size || rtp.marker) {
                if (_frag.size() == _frag_size && _out) {
                    _out(std::move(_frag), base);
                } else if (_frag.size() != _frag_size) {
                    ++_dropped;
                }
                _frag.clear();
            }
            return;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        size_t au = (size_t(hdrs[2 * i]) << 5) | (hdrs[2 * i + 1] >> 3);
        if (au > left) {
            ++_dropped;
            return;
        }
        if (!au) {
            ++_dropped;  // an empty unit is no frame
            continue;
        }
        if (_out) {
            // A unit lasts 1024 samples, so at 48000 Hz the fourth is 64 ms after the first.
            // Multiplying before dividing keeps rounding from adding up.
            _out(std::string(reinterpret_cast<const char *>(body), au), base + i * 1024 * 1000 / _rate);
        }
        body += au;
        left -= au;
    }
}

void G711RtpEncoder::inputFrame(const uint8_t *data, size_t size, uint64_t pts) {
    size_t chunk = maxPayload();
    for (size_t off = 0; off < size; off += chunk) {
        size_t len = std::min(chunk, size - off);
        // One byte is one sample, so the offset gives the time: 1400 bytes at 8000 Hz are 175 ms.
        emit(nullptr, 0, data + off, len, pts + off * 1000 / clockRate(), true, false);
    }
}

void G711RtpDecoder::inputRtp(const RtpInfo &rtp) {
    // Runs for empty payloads too, so the extended time keeps following the stream.
    uint64_t ms = extend(_have_stamp, _last, _ext, rtp.stamp) * 1000 / _rate;
    if (rtp.payload_size && _out) {
        _out(std::string(rtp.payload, rtp.payload_size), ms);
    }
}

} // namespace mediakit
