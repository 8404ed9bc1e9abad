#pragma once
// H.264 (RFC 6184) and H.265 (RFC 7798) payload formats: single NAL unit, aggregation
// (STAP-A / AP) and fragmentation (FU-A / FU) packets.
#include "mediakit/Rtp/RtpEncoder.h"

#include <string>
#include <vector>

namespace mediakit {

enum class NalCodec { H264, H265 };

// Type of a NAL unit from its first header byte.
int nalType(NalCodec codec, uint8_t first_byte);
// True for NAL types that start a decodable picture (IDR / IRAP).
bool isKeyNal(NalCodec codec, int type);
// True for parameter sets (SPS, PPS; VPS, SPS, PPS).
bool isConfigNal(NalCodec codec, int type);

class NalRtpEncoder : public RtpEncoder {
public:
    NalRtpEncoder(NalCodec codec, uint32_t ssrc, uint8_t pt = 96, size_t max_payload = 1400);
    // One access unit in Annex-B form; the last packet of it carries the marker.
    void inputFrame(const uint8_t *annexb, size_t size, uint64_t pts_ms, bool key);
    void inputFrame(const Frame &frame) override;

private:
    void addUnit(const char *nal, size_t size, size_t prefix);
    void sendUnits(uint64_t pts, bool key);
    void flushAggregate(uint64_t pts, bool last, bool key);
    void sendNal(const uint8_t *nal, size_t size, uint64_t pts, bool last, bool key);

    NalCodec _codec;
    size_t _hdr; // NAL header size: 1 (H.264) or 2 (H.265)
    std::vector<std::pair<const uint8_t *, size_t>> _units; // of the access unit being sent
    std::string _agg;
    int _agg_count = 0;
    uint8_t _agg_nri = 0;
};

class NalRtpDecoder {
public:
    // One access unit in Annex-B form (4-byte start codes), stamp in milliseconds.
    using Output = std::function<void(std::string annexb, uint64_t pts_ms, bool key)>;

    explicit NalRtpDecoder(NalCodec codec, uint32_t clock_rate = 90000);
    void setOutput(Output out) { _out = std::move(out); }
    // Feeds one parsed packet. Damaged or unknown payloads are dropped.
    void inputRtp(const RtpInfo &rtp);
    // Number of payloads dropped as malformed or incomplete.
    uint64_t dropped() const { return _dropped; }

private:
    void addNal(const uint8_t *nal, size_t size);
    void flush();

    NalCodec _codec;
    uint32_t _clock_rate;
    Output _out;
    std::string _frame;
    bool _frame_key = false;
    bool _have_stamp = false;
    uint32_t _stamp = 0;
    uint64_t _ext_stamp = 0; // 64-bit extended RTP time
    std::string _fu;
    bool _in_fu = false;
    uint16_t _next_seq = 0;
    bool _have_seq = false;
    uint64_t _dropped = 0;
};

} // namespace mediakit
