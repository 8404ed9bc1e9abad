#pragma once
// The "rtsp" source of a stream: RTP (and RTCP sender reports) fanned out to RTSP players. Each
// packet is stored once with its TCP interleave header in front; UDP readers send the part after it.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Network/Buffer.h"

#include <mutex>

namespace mediakit {

struct RtspPacket {
    using Ptr = std::shared_ptr<const RtspPacket>;
    // packet: RTP or RTCP bytes; channel = 2 * track (+1 for RTCP)
    static Ptr create(const std::string &packet, uint8_t track, bool rtcp);

    uint8_t track = 0;
    bool rtcp = false;
    toolkit::Buffer::Ptr interleaved; // "$", channel, length, packet
    toolkit::Buffer::Ptr packet;      // the packet alone (a view into interleaved)
};

// The packets of one frame (and the reports sent with it): one fan-out entry, so readers wake
// once per frame rather than once per packet.
using RtspPacketList = std::shared_ptr<const std::vector<RtspPacket::Ptr>>;

class RtspMediaSource : public MediaSource {
public:
    using Ptr = std::shared_ptr<RtspMediaSource>;
    using Ring = RingBuffer<RtspPacketList>;

    static Ptr create(const MediaTuple &tuple);
    ~RtspMediaSource() override;

    int readerCount() override;
    const Ring::Ptr &getRing() const { return _ring; }
    void setSdp(std::string sdp, size_t track_count);
    std::string getSdp() const;
    size_t trackCount() const;
    void write(RtspPacketList pkts, bool key);
    void clearCache() { _ring->clearCache(); }

private:
    explicit RtspMediaSource(const MediaTuple &tuple) : MediaSource("rtsp", tuple) {}
    Ring::Ptr _ring;
    mutable std::mutex _mtx;
    std::string _sdp;
    size_t _tracks = 0;
};

} // namespace mediakit
