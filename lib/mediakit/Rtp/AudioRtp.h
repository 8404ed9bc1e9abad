#pragma once
// Audio payload formats: MPEG-4 AAC in AAC-hbr mode (RFC 3640) and G.711 A-law / mu-law.
#include "mediakit/Rtp/RtpEncoder.h"

#include <string>

namespace mediakit {

// AAC-hbr: 16-bit AU-headers-length, one 13-bit size + 3-bit index header per access unit.
// A frame larger than one packet is fragmented over several packets with the same stamp.
class AacRtpEncoder : public RtpEncoder {
public:
    AacRtpEncoder(uint32_t ssrc, uint32_t sample_rate, uint8_t pt = 97, size_t max_payload = 1400);
    // One raw AAC frame (no ADTS header).
    void inputFrame(const uint8_t *data, size_t size, uint64_t pts_ms);
    // The frame without its ADTS header.
    void inputFrame(const Frame &frame) override {
        inputFrame(reinterpret_cast<const uint8_t *>(frame.data()) + frame.prefixSize(), frame.size() - frame.prefixSize(),
                   frame.pts());
    }
};

class AacRtpDecoder {
public:
    using Output = std::function<void(std::string raw, uint64_t pts_ms)>;
    explicit AacRtpDecoder(uint32_t sample_rate) : _rate(sample_rate) {}
    void setOutput(Output out) { _out = std::move(out); }
    void inputRtp(const RtpInfo &rtp);
    uint64_t dropped() const { return _dropped; }

private:
    uint64_t stampMs(uint32_t stamp);

    uint32_t _rate;
    Output _out;
    std::string _frag;
    size_t _frag_size = 0;
    uint32_t _frag_stamp = 0;
    bool _have_stamp = false;
    uint32_t _last = 0;
    uint64_t _ext = 0;
    uint64_t _dropped = 0;
};

// G.711: the payload is the samples, one byte each. Packets carry at most max_payload samples.
class G711RtpEncoder : public RtpEncoder {
public:
    // pt 8 for A-law, 0 for mu-law at 8 kHz mono; a dynamic type otherwise.
    G711RtpEncoder(uint32_t ssrc, uint8_t pt, uint32_t sample_rate = 8000, size_t max_payload = 1400)
        : RtpEncoder(ssrc, pt, sample_rate, max_payload) {}
    void inputFrame(const uint8_t *data, size_t size, uint64_t pts_ms);
    void inputFrame(const Frame &frame) override {
        inputFrame(reinterpret_cast<const uint8_t *>(frame.data()) + frame.prefixSize(), frame.size() - frame.prefixSize(),
                   frame.pts());
    }
};

class G711RtpDecoder {
public:
    using Output = std::function<void(std::string samples, uint64_t pts_ms)>;
    explicit G711RtpDecoder(uint32_t sample_rate = 8000) : _rate(sample_rate) {}
    void setOutput(Output out) { _out = std::move(out); }
    void inputRtp(const RtpInfo &rtp);

private:
    uint32_t _rate;
    Output _out;
    bool _have_stamp = false;
    uint32_t _last = 0;
    uint64_t _ext = 0;
};

} // namespace mediakit
