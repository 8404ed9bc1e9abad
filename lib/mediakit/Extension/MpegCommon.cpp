/*
 * Maps codecs to MPEG stream types and back, and writes and reads PES headers with their 33-bit
 * stamps. putStamp and readPesStamp are inverses over one five-byte layout. PesStampUnwrap turns
 * raw stamps into a running count from the last raw stamp and a wrap count it keeps, so one object
 * has to see one stream's stamps in arrival order.
 */
#include "mediakit/Extension/MpegCommon.h"

namespace mediakit {

uint8_t mpegStreamType(CodecId codec) {
    switch (codec) {
    case CodecH264: return kStreamH264;
    case CodecH265: return kStreamH265;
    case CodecAAC: return kStreamAac;
    case CodecG711A: return kStreamG711A;
    case CodecG711U: return kStreamG711U;
    default: return 0;
    }
}

CodecId mpegCodec(uint8_t stream_type) {
    switch (stream_type) {
    case kStreamH264: return CodecH264;
    case kStreamH265: return CodecH265;
    case kStreamAac: return CodecAAC;
    case kStreamG711A: return CodecG711A;
    case kStreamG711U: return CodecG711U;
    default: return CodecInvalid;
    }
}

namespace {
// Splits the 33 bits 3-8-7-8-7, with a set marker bit ending bytes 0, 2 and 4. Marker 2 and v =
// 90000 give 21 00 05 BF 21 in hex.
char *putStamp(char *out, uint8_t marker, uint64_t v) {
    v &= 0x1FFFFFFFFull;
    *out++ = char((marker << 4) | (((v >> 30) & 0x07) << 1) | 1);
    *out++ = char((v >> 22) & 0xff);
    *out++ = char((((v >> 15) & 0x7f) << 1) | 1);
    *out++ = char((v >> 7) & 0xff);
    *out++ = char(((v & 0x7f) << 1) | 1);
    return out;
}
} // namespace

// Has to test the stamps as writePesHeader does, or the size promised (14 or 19) differs from the
// bytes written.
size_t pesHeaderSize(uint64_t pts90, uint64_t dts90) {
    return 9 + 5 + (pts90 != dts90 ? 5 : 0);
}

size_t writePesHeader(char *out, uint8_t stream_id, size_t payload_len, uint64_t pts90, uint64_t dts90,
                      bool allow_unbounded) {
    bool with_dts = pts90 != dts90;
    size_t opt = 3 + 5 + (with_dts ? 5 : 0);
    size_t len = opt + payload_len;
    // With a PTS only, opt is 8, so a payload of 65527 bytes still gets its real length and 65528
    // becomes 0.
    if (allow_unbounded && len > 0xffff) {
        len = 0;
    }
    char *p = out;
    *p++ = 0;
    *p++ = 0;
    *p++ = 1;
    *p++ = char(stream_id);
    *p++ = char((len >> 8) & 0xff);
    *p++ = char(len & 0xff);
    *p++ = char(0x80); // '10', no scrambling, no priority, no alignment flag
    *p++ = char(with_dts ? 0xc0 : 0x80);
    *p++ = char(with_dts ? 10 : 5);
    p = putStamp(p, with_dts ? 3 : 2, pts90);
    if (with_dts) {
        p = putStamp(p, 1, dts90);
    }
    return size_t(p - out);
}

void appendPesHeader(std::string &out, uint8_t stream_id, size_t payload_len, uint64_t pts90, uint64_t dts90,
                     bool allow_unbounded) {
    char header[kMaxPesHeader];
    out.append(header, writePesHeader(header, stream_id, payload_len, pts90, dts90, allow_unbounded));
}

uint64_t readPesStamp(const uint8_t *p) {
    return (uint64_t(p[0] & 0x0e) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] & 0xfe) << 14) |
           (uint64_t(p[3]) << 7) | (uint64_t(p[4]) >> 1);
}

bool parsePesHeader(const uint8_t *p, size_t n, PesHeader &out) {
    if (n < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1 || (p[6] & 0xc0) != 0x80) {
        return false;
    }
    const uint8_t flags = p[7];
    const size_t header_len = p[8];
    if (9 + header_len > n) {
        return false;
    }
    out = PesHeader();
    // A flag counts only when the header length has room for its stamp; a DTS without a PTS is
    // ignored.
    if ((flags & 0x80) && header_len >= 5) {
        out.has_pts = true;
        out.pts = readPesStamp(p + 9);
        if ((flags & 0x40) && header_len >= 10) {
            out.has_dts = true;
            out.dts = readPesStamp(p + 14);
        }
    }
    // Uses the declared length, so stuffing after the stamps is skipped too.
    out.payload = 9 + header_len;
    return true;
}

uint64_t PesStampUnwrap::operator()(uint64_t raw90) {
    constexpr uint64_t kHalf = 1ull << 32;
    // A jump of more than half the range is taken as a wrap: 50 after 2^33 - 100 returns 2^33 +
    // 50. A late 2^33 - 90 then steps back one period; the _wraps > 0 test keeps the unsigned
    // count from going below zero.
    if (_last >= 0 && raw90 + kHalf < uint64_t(_last)) {
        ++_wraps;
    } else if (_last >= 0 && uint64_t(_last) + kHalf < raw90 && _wraps > 0) {
        --_wraps;
    }
    _last = int64_t(raw90);
    return raw90 + (_wraps << 33);
}

uint64_t PesStampUnwrap::dtsBefore(uint64_t pts90, uint64_t raw_dts) {
    // The distance is taken modulo 2^33, so it holds across a wrap: pts90 = 2^33 + 10 with raw_dts
    // = 2^33 - 20 gives 30.
    const uint64_t delta = ((pts90 & 0x1FFFFFFFFull) - raw_dts) & 0x1FFFFFFFFull;
    return pts90 >= delta ? pts90 - delta : 0;
}

} // namespace mediakit
