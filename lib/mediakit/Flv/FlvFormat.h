#pragma once
// The "rtmp" format: FLV tags fanned out to RTMP and HTTP-FLV players. Each tag is serialised once
// per wire form, so readers only hand shared buffers to their sockets: the HTTP-FLV form when the
// tag is made, the RTMP form when the first RTMP player asks for it.

#include "mediakit/Common/MediaFormat.h"
#include "mediakit/Flv/FlvMuxer.h"
#include "toolkit/Network/Buffer.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace mediakit {

struct FlvPacket {
    using Ptr = std::shared_ptr<const FlvPacket>;
    // Makes a wire form of a packet.
    using MakeForm = toolkit::Buffer::Ptr (*)(const FlvPacket &pkt);

    static Ptr create(const FlvTag &tag);

    // The tag body, inside http_flv.
    const uint8_t *body() const;
    // The form RTMP players take, made with make by the first of them that asks; safe from any
    // thread.
    const toolkit::Buffer::Ptr &rtmp(MakeForm make) const;

    uint8_t type = kFlvVideo;  // of the tag
    uint32_t dts = 0;
    size_t body_size = 0;           // of the tag, for byte counts
    toolkit::Buffer::Ptr http_flv;  // tag as in an FLV stream, framed as one HTTP chunk

private:
    mutable std::atomic<bool> _rtmp_ready{false};
    mutable std::once_flag _rtmp_made;
    mutable toolkit::Buffer::Ptr _rtmp;
    toolkit::ObjectStatistic<FlvPacket> _statistic;
};

// Its header is the FLV file header; its configuration packets the metadata and sequence headers.
class FlvFormat : public MediaFormat<FlvPacket::Ptr> {
public:
    FlvFormat();
    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    std::string header() override { return makeFlvHeader(_muxer.hasAudio(), _muxer.hasVideo()); }
    std::vector<Packet> configPackets() override;
    size_t inputFrame(const Frame::Ptr &frame, Packet &packet, bool &opens) override;
    void reset() override;

private:
    FlvMuxer makeMuxer();

    FlvMuxer _muxer;
    Packet _made;  // the tag of the frame being muxed
};

}  // namespace mediakit
