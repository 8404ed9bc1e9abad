/*
 * Builds one RTP packet per emit call in a reused buffer and passes it to the output callback. The
 * same call advances the sequence number and the totals that sender reports use.
 */
#include "mediakit/Rtp/RtpEncoder.h"

namespace mediakit {

RtpEncoder::RtpEncoder(uint32_t ssrc, uint8_t pt, uint32_t clock_rate, size_t max_payload)
    : _ssrc(ssrc), _pt(pt), _clock_rate(clock_rate), _max_payload(max_payload) {}

void RtpEncoder::emit(const uint8_t *prefix, size_t prefix_size, const uint8_t *body, size_t body_size,
                      uint64_t stamp_ms, bool marker, bool key) {
    uint32_t stamp = rtpStamp(stamp_ms);
    _packet.clear();
    appendRtpHeader(_packet, _pt, marker, _seq, stamp, _ssrc);
    _packet.append(reinterpret_cast<const char *>(prefix), prefix_size);
    _packet.append(reinterpret_cast<const char *>(body), body_size);
    ++_seq;
    _last_stamp = stamp;
    _last_ms = stamp_ms;
    ++_packets;
    // Payload bytes only, payload headers included; the 12-byte RTP header is not counted.
    _octets += prefix_size + body_size;
    if (_out) {
        _out(_packet.data(), _packet.size(), key);
    }
}

} // namespace mediakit
