#pragma once
// The base of the RTP payload packetisers (RFC 3550 headers).
#include "mediakit/Extension/Frame.h"
#include "mediakit/Rtp/RtpPacket.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mediakit {

// Packets are parsed with parseRtp of the core's RTP module.
using RtpInfo = RtpHeader;

// Base of every packetiser: numbers packets, stamps them and hands them out.
class RtpEncoder {
public:
    // One RTP packet as it goes on the wire (no TCP interleave prefix), valid during the call only;
    // key: the packet belongs to a key frame (lets a fan-out start readers there).
    using Output = std::function<void(const char *packet, size_t size, bool key)>;

    RtpEncoder(uint32_t ssrc, uint8_t pt, uint32_t clock_rate, size_t max_payload = 1400);
    virtual ~RtpEncoder() = default;

    void setOutput(Output out) { _out = std::move(out); }
    // One frame of the encoder's codec, in the kit's frame form.
    virtual void inputFrame(const Frame &frame) = 0;
    uint32_t clockRate() const { return _clock_rate; }
    size_t maxPayload() const { return _max_payload; }
    uint8_t payloadType() const { return _pt; }
    uint32_t ssrc() const { return _ssrc; }
    uint16_t nextSeq() const { return _seq; }
    // RTP time of a millisecond stamp in this encoder's clock.
    uint32_t rtpStamp(uint64_t ms) const { return static_cast<uint32_t>(ms * _clock_rate / 1000); }
    // Stamp and wall time of the last packet, for sender reports.
    uint32_t lastRtpStamp() const { return _last_stamp; }
    uint64_t lastStampMs() const { return _last_ms; }
    uint64_t packetCount() const { return _packets; }
    uint64_t octetCount() const { return _octets; }

protected:
    // Writes one packet: header, then prefix (payload headers), then body.
    void emit(const uint8_t *prefix, size_t prefix_size, const uint8_t *body, size_t body_size,
              uint64_t stamp_ms, bool marker, bool key);

private:
    uint32_t _ssrc;
    uint8_t _pt;
    uint32_t _clock_rate;
    size_t _max_payload;
    uint16_t _seq = 0;
    uint32_t _last_stamp = 0;
    uint64_t _last_ms = 0;
    uint64_t _packets = 0;
    uint64_t _octets = 0;
    std::string _packet; // reused for every packet
    Output _out;
};

} // namespace mediakit
