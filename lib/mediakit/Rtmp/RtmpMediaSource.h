#pragma once
// The "rtmp" source of a stream: FLV tags fanned out to RTMP and HTTP-FLV players. Each tag is
// serialised once per wire form, so readers only hand shared buffers to their sockets; the RTMP
// form is made when the first RTMP player asks for it.
#include "mediakit/Flv/FlvMuxer.h"
#include "mediakit/Common/RingMediaSource.h"
#include "toolkit/Network/Buffer.h"

#include <mutex>

namespace mediakit {

// Chunk stream ids and message stream id of media sent to RTMP players, and the chunk size
// announced to them before any media.
constexpr uint32_t kRtmpVideoCsid = 6, kRtmpAudioCsid = 4, kRtmpDataCsid = 5;
constexpr uint32_t kRtmpPlayStreamId = 1;
constexpr size_t kRtmpOutChunkSize = 60000;

struct RtmpPacket {
    using Ptr = std::shared_ptr<const RtmpPacket>;
    static Ptr create(const FlvTag &tag);

    // The message cut into chunks for a player; safe from any thread.
    const toolkit::Buffer::Ptr &rtmp() const;

    uint8_t type = kFlvVideo; // of the tag
    uint32_t dts = 0;
    size_t body_size = 0;      // of the tag, for byte counts
    toolkit::Buffer::Ptr http_flv; // tag as in an FLV stream, framed as one HTTP chunk

private:
    mutable std::once_flag _rtmp_made;
    mutable toolkit::Buffer::Ptr _rtmp;
};

class RtmpMediaSource : public RingMediaSource<RtmpPacket::Ptr> {
public:
    using Ptr = std::shared_ptr<RtmpMediaSource>;

    static Ptr create(const MediaTuple &tuple);
    ~RtmpMediaSource() override;

    // Metadata and sequence headers; players get them before the first frame.
    void setConfig(std::vector<RtmpPacket::Ptr> config, bool has_audio, bool has_video);
    std::vector<RtmpPacket::Ptr> getConfig() const;
    // "FLV" header for HTTP-FLV readers.
    std::string flvHeader() const;
    void write(RtmpPacket::Ptr pkt, bool key);

private:
    explicit RtmpMediaSource(const MediaTuple &tuple) : RingMediaSource("rtmp", tuple) {}

    mutable std::mutex _mtx;
    std::vector<RtmpPacket::Ptr> _config;
    bool _has_audio = false;
    bool _has_video = false;
};

} // namespace mediakit
