#pragma once
// Frames to PS over RTP: one PS pack per frame, cut into RTP packets of at most 1400 payload bytes;
// the last packet of a frame carries the marker; stamps run at 90 kHz.

#include "mediakit/Ps/PsMuxer.h"

namespace mediakit {

class PsRtpPacker {
public:
    // One RTP packet (no TCP length prefix).
    using onRtp = std::function<void(std::string &&pkt, bool marker)>;
    // Every RTP packet of one pack, laid end to end: each packetSize bytes, the last one up to
    // that (valid during the call only).
    using onPackets = std::function<void(const char *data, size_t size, size_t packet_size)>;
    static constexpr size_t kMaxPayload = 1400;
    static constexpr size_t kPacketSize = 12 + kMaxPayload;

    PsRtpPacker(uint32_t ssrc, uint8_t pt, onRtp cb);
    // The packets of a pack in one call instead of one by one.
    PsRtpPacker(uint32_t ssrc, uint8_t pt, onPackets cb);
    bool addTrack(const Track::Ptr &track) { return _muxer.addTrack(track); }
    void resetTracks() { _muxer.resetTracks(); }
    bool inputFrame(const Frame::Ptr &frame) { return _muxer.inputFrame(frame); }
    // Bytes inserted in the PS byte stream before the next pack (to test a receiver's resync).
    void injectBytes(const std::string &bytes) { _inject += bytes; }
    uint16_t nextSeq() const { return _seq; }

private:
    void onPack(const char *data, size_t len, uint64_t stamp_ms);

    uint32_t _ssrc;
    uint8_t _pt;
    uint16_t _seq = 0;
    onRtp _cb;
    onPackets _on_packets;
    PsMuxer _muxer;
    std::string _inject;
    std::string _packets; // reused for every pack
};

} // namespace mediakit
