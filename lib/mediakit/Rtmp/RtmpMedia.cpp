/*
 * Builds the RTMP form of a fanned-out FLV packet: one message cut into chunks, with the chunk
 * stream id chosen by tag type.
 */
#include "mediakit/Rtmp/RtmpMedia.h"

#include "mediakit/Rtmp/RtmpChunk.h"

namespace mediakit {

toolkit::Buffer::Ptr rtmpChunks(const FlvPacket &pkt) {
    uint32_t csid = pkt.type == kFlvVideo ? kRtmpVideoCsid : pkt.type == kFlvAudio ? kRtmpAudioCsid : kRtmpDataCsid;
    uint8_t msg_type = pkt.type == kFlvScript ? uint8_t(kRtmpDataAmf0) : pkt.type;
    return std::make_shared<toolkit::BufferLikeString>(
        makeRtmpChunks(csid, msg_type, kRtmpPlayStreamId, pkt.dts, pkt.body(), pkt.body_size, kRtmpOutChunkSize));
}

}  // namespace mediakit
