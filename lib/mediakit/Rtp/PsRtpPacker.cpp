#include "mediakit/Rtp/PsRtpPacker.h"

#include "mediakit/Rtp/RtpPacket.h"

namespace mediakit {

namespace {
constexpr size_t kMaxRtpPayload = 1400;
}

PsRtpPacker::PsRtpPacker(uint32_t ssrc, uint8_t pt, onRtp cb) : _ssrc(ssrc), _pt(pt), _cb(std::move(cb)) {
    _muxer.setOnWrite([this](const char *data, size_t len, uint64_t stamp, bool) { onPack(data, len, stamp); });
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
    while (len) {
        size_t n = std::min(len, kMaxRtpPayload);
        std::string pkt;
        pkt.reserve(n + 12);
        appendRtpHeader(pkt, _pt, n == len, _seq++, stamp, _ssrc);
        pkt.append(data, n);
        _cb(std::move(pkt), n == len);
        data += n;
        len -= n;
    }
}

} // namespace mediakit
