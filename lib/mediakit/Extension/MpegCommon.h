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

// The optional fields of an MPEG-2 PES header (the form both muxers write).
struct PesHeader {
    bool has_pts = false;
    bool has_dts = false;
    uint64_t pts = 0; // 33-bit, 90 kHz, as written
    uint64_t dts = 0;
    size_t payload = 0; // offset of the payload from the packet start code
};
// Reads the header of the PES packet at p (start code included); false when it is no MPEG-2 PES
// header or does not fit in n bytes.
bool parsePesHeader(const uint8_t *p, size_t n, PesHeader &out);
// A 33-bit PTS or DTS field (five bytes with marker bits).
uint64_t readPesStamp(const uint8_t *p);

// 33-bit stamps of one stream as a running 90 kHz count: a wrap (about every 26.5 hours) adds 2^33,
// a stamp from just before it (reordered) is read in the older period.
class PesStampUnwrap {
public:
    uint64_t operator()(uint64_t raw90);
    // The DTS of a packet whose PTS unwrapped to pts90: DTS never follows its PTS.
    static uint64_t dtsBefore(uint64_t pts90, uint64_t raw_dts);

private:
    int64_t _last = -1;
    uint64_t _wraps = 0;
};

} // namespace mediakit
