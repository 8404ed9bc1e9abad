#pragma once
// Pieces shared by the PS and TS formats: stream types and PES headers.

#include "mediakit/Extension/Frame.h"

#include <string>

namespace mediakit {

enum MpegStreamType : uint8_t {
    kStreamAac = 0x0f,
    kStreamH264 = 0x1b,
    kStreamH265 = 0x24,
    kStreamG711A = 0x90,
    kStreamG711U = 0x91,
};

// Stream type of a codec, 0 for codecs these formats do not carry.
uint8_t mpegStreamType(CodecId codec);
// Codec of a stream type, CodecInvalid when unknown.
CodecId mpegCodec(uint8_t stream_type);

// Appends a PES header (stream id, length field, flags, PTS and DTS in 90 kHz units, DTS left out when
// equal). payload_len 0 with allow_unbounded writes length 0 (video in TS); otherwise the field counts
// the header's optional part plus payload_len and must fit in 16 bits.
void appendPesHeader(std::string &out, uint8_t stream_id, size_t payload_len, uint64_t pts90, uint64_t dts90,
                     bool allow_unbounded);
// The same header written to out (room for kMaxPesHeader bytes); returns its size.
constexpr size_t kMaxPesHeader = 19;
size_t writePesHeader(char *out, uint8_t stream_id, size_t payload_len, uint64_t pts90, uint64_t dts90,
                      bool allow_unbounded);
// Size of the PES header appendPesHeader writes.
size_t pesHeaderSize(uint64_t pts90, uint64_t dts90);

} // namespace mediakit
