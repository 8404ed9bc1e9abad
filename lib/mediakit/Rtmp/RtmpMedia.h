#pragma once
// Media sent to RTMP players: the chunk streams and message stream it goes on, the chunk size
// announced before any media, and the RTMP form of a fanned-out FLV tag.

#include "mediakit/Flv/FlvFormat.h"

namespace mediakit {

constexpr uint32_t kRtmpVideoCsid = 6, kRtmpAudioCsid = 4, kRtmpDataCsid = 5;
constexpr uint32_t kRtmpPlayStreamId = 1;
constexpr size_t kRtmpOutChunkSize = 60000;

// The tag as one message cut into chunks; what FlvPacket::rtmp makes the RTMP form with.
toolkit::Buffer::Ptr rtmpChunks(const FlvPacket &pkt);

}  // namespace mediakit
