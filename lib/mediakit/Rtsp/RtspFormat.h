#pragma once
// The "rtsp" format: RTP packetising per track and RTCP sender reports every 5 s, fanned out to
// RTSP players. Each frame's packets are stored once with their TCP interleave headers in front;
// UDP readers send the part after them. Its header is the SDP players are described the stream with.
#include "mediakit/Common/MediaFormat.h"
#include "mediakit/Rtp/RtpEncoder.h"
#include "mediakit/Rtsp/Sdp.h"
#include "toolkit/Network/Buffer.h"

namespace mediakit {

// The RTP packets of one frame and the reports sent with it: one fan-out entry, stored once in
// their TCP interleaved form back to back ("$", channel 2 * track (+1 for RTCP), length, packet).
// A TCP player on those channels sends the whole entry as one buffer; others send the packets.
struct RtspFrame {
    using Ptr = std::shared_ptr<const RtspFrame>;
    struct Packet {
        uint8_t track = 0;
        bool rtcp = false;
        size_t offset = 0;  // of its interleave head in interleaved
        size_t size = 0;    // of the packet alone
    };

    toolkit::Buffer::Ptr interleaved;
    std::vector<Packet> packets;
    uint32_t track_mask = 0;  // bit per track that has packets here

    // Packet with its interleave head (a view into interleaved).
    toolkit::Buffer::Ptr framed(const Packet &pkt) const;
    // The packet alone (a view into interleaved).
    toolkit::Buffer::Ptr payload(const Packet &pkt) const;

private:
    toolkit::ObjectStatistic<RtspFrame> _statistic;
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

class RtspFormat : public MediaFormat<RtspFrame::Ptr> {
public:
    bool addTrack(const Track::Ptr &track) override;
    std::string header() override;
    size_t inputFrame(const Frame::Ptr &frame, Packet &packet, bool &opens) override;
    void reset() override;

private:
    struct TrackOut {
        Track::Ptr track;
        std::unique_ptr<RtpEncoder> encoder;
        SdpTrack sdp;
    };
    void sendReports(uint64_t stamp_ms);

    std::vector<TrackOut> _tracks;
    RtspFrameBuilder _batch;  // packets of the frame being packetised
    size_t _batch_bytes = 0;
    static constexpr uint64_t kReportIntervalMs = 5000;
    uint64_t _next_report_ms = 0;
};

// RTCP sender report (RFC 3550) of an encoder at a stream time in milliseconds.
std::string makeSenderReport(const RtpEncoder &encoder, uint64_t stamp_ms);

}  // namespace mediakit
