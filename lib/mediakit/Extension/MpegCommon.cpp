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

size_t pesHeaderSize(uint64_t pts90, uint64_t dts90) {
    return 9 + 5 + (pts90 != dts90 ? 5 : 0);
}

size_t writePesHeader(char *out, uint8_t stream_id, size_t payload_len, uint64_t pts90, uint64_t dts90,
                      bool allow_unbounded) {
    bool with_dts = pts90 != dts90;
    size_t opt = 3 + 5 + (with_dts ? 5 : 0);
    size_t len = opt + payload_len;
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

} // namespace mediakit
