/*
 * Cuts each pack the muxer writes into RTP packets and hands them out, all in one call or one by
 * one. A frame goes into _muxer, whose write callback runs onPack, and injected bytes go in front
 * of the next pack.
 */
#include "mediakit/Rtp/PsRtpPacker.h"

#include "mediakit/Rtp/RtpPacket.h"

namespace mediakit {

PsRtpPacker::PsRtpPacker(uint32_t ssrc, uint8_t pt, onRtp cb) : _ssrc(ssrc), _pt(pt), _cb(std::move(cb)) {
    _muxer.setOnWrite([this](const char *data, size_t len, uint64_t stamp, bool) { onPack(data, len, stamp); });
}

PsRtpPacker::PsRtpPacker(uint32_t ssrc, uint8_t pt, onPackets cb) : PsRtpPacker(ssrc, pt, onRtp()) {
    _on_packets = std::move(cb);
}

void PsRtpPacker::onPack(const char *data, size_t len, uint64_t stamp_ms) {
    std::string joined;
    if (!_inject.empty()) {
        joined = std::move(_inject) + std::string(data, len);
        _inject.clear();
        data = joined.data();
        len = joined.size();
    }
    uint32_t stamp = uint32_t(stamp_ms * 90);
    _packets.clear();
    while (len) {
        // A pack of 3000 bytes gives payloads of 1400, 1400 and 200, with the marker on the third.
        size_t n = std::min(len, kMaxPayload);
        appendRtpHeader(_packets, _pt, n == len, _seq++, stamp, _ssrc);
        _packets.append(data, n);
        data += n;
        len -= n;
    }
    if (_on_packets) {
        _on_packets(_packets.data(), _packets.size(), kPacketSize);
        return;
    }
    // Fixed steps find the packet borders because only the last packet may be shorter than
    // kPacketSize.
    for (size_t off = 0; off < _packets.size() && _cb; off += kPacketSize) {
        const size_t n = std::min(kPacketSize, _packets.size() - off);
        _cb(_packets.substr(off, n), off + n == _packets.size());
    }
}

} // namespace mediakit
