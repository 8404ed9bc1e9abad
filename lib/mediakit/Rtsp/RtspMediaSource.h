#pragma once
// The "rtsp" source of a stream: RTP (and RTCP sender reports) fanned out to RTSP players. Each
// packet is stored once with its TCP interleave header in front; UDP readers send the part after it.
#include "mediakit/Common/RingMediaSource.h"
#include "toolkit/Network/Buffer.h"

#include <mutex>

namespace mediakit {

// The RTP packets of one frame and the reports sent with it: one fan-out entry, stored once in
// their TCP interleaved form back to back ("$", channel 2 * track (+1 for RTCP), length, packet).
// A TCP player on those channels sends the whole entry as one buffer; others send the packets.
struct RtspFrame {
    using Ptr = std::shared_ptr<const RtspFrame>;
    struct Packet {
        uint8_t track = 0;
        bool rtcp = false;
        size_t offset = 0; // of its interleave head in interleaved
        size_t size = 0;   // of the packet alone
    };

    toolkit::Buffer::Ptr interleaved;
    std::vector<Packet> packets;
    uint32_t track_mask = 0; // bit per track that has packets here

    // Packet with its interleave head (a view into interleaved).
    toolkit::Buffer::Ptr framed(const Packet &pkt) const;
    // The packet alone (a view into interleaved).
    toolkit::Buffer::Ptr payload(const Packet &pkt) const;
};

// Collects the packets of one frame.
class RtspFrameBuilder {
public:
    // Room for a frame of frame_size bytes cut into packets of at most max_payload bytes, so adding
    // its packets does not grow the store.
    void reserve(size_t frame_size, size_t max_payload);
    void add(const char *packet, size_t size, uint8_t track, bool rtcp);
    bool empty() const { return _packets.empty(); }
    RtspFrame::Ptr finish();

private:
    std::string _data;
    std::vector<RtspFrame::Packet> _packets;
};

class RtspMediaSource : public RingMediaSource<RtspFrame::Ptr> {
public:
    using Ptr = std::shared_ptr<RtspMediaSource>;

    static Ptr create(const MediaTuple &tuple);
    ~RtspMediaSource() override;
    void setSdp(std::string sdp, size_t track_count);
    std::string getSdp() const;
    size_t trackCount() const;
    void write(RtspFrame::Ptr frame, bool key);

private:
    explicit RtspMediaSource(const MediaTuple &tuple) : RingMediaSource("rtsp", tuple) {}
    mutable std::mutex _mtx;
    std::string _sdp;
    size_t _tracks = 0;
};

} // namespace mediakit
