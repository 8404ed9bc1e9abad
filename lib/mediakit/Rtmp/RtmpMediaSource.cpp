/*
 * Builds shared packets from FLV tags and passes them through a ring to players. A packet gets its
 * HTTP-FLV form at creation and its RTMP form on first request, cut from the body inside the first
 * form. The configuration and track flags are kept beside the ring under _mtx.
 */
#include "mediakit/Rtmp/RtmpMediaSource.h"

#include "mediakit/Rtmp/RtmpChunk.h"

namespace mediakit {

RtmpPacket::Ptr RtmpPacket::create(const FlvTag &tag) {
    auto pkt = std::make_shared<RtmpPacket>();
    auto flv = std::make_shared<HttpChunkBuffer>(kFlvTagOverhead + tag.body.size());
    appendFlvTag(flv->body(), tag.type, tag.dts, tag.body);
    flv->seal();
    pkt->http_flv = std::move(flv);
    pkt->type = tag.type;
    pkt->dts = tag.dts;
    pkt->body_size = tag.body.size();
    return pkt;
}

const toolkit::Buffer::Ptr &RtmpPacket::rtmp() const {
    // Readers on several threads may ask at once: one builds the chunks, the others wait, and the
    // reference returned stays valid as long as the packet.
    std::call_once(_rtmp_made, [this]() {
        // the tag body ends the FLV form, before the previous-tag size and the chunk's CRLF
        auto body = reinterpret_cast<const uint8_t *>(http_flv->data() + http_flv->size() - 2 - 4 - body_size);
        uint32_t csid = type == kFlvVideo ? kRtmpVideoCsid : type == kFlvAudio ? kRtmpAudioCsid : kRtmpDataCsid;
        uint8_t msg_type = type == kFlvScript ? uint8_t(kRtmpDataAmf0) : type;
        _rtmp = std::make_shared<toolkit::BufferLikeString>(
            makeRtmpChunks(csid, msg_type, kRtmpPlayStreamId, dts, body, body_size, kRtmpOutChunkSize));
    });
    return _rtmp;
}

RtmpMediaSource::Ptr RtmpMediaSource::create(const MediaTuple &tuple) {
    Ptr src(new RtmpMediaSource(tuple));
    src->makeRing(512, 8192);
    return src;
}

RtmpMediaSource::~RtmpMediaSource() { unregist(); }

void RtmpMediaSource::setConfig(std::vector<RtmpPacket::Ptr> config, bool has_audio, bool has_video) {
    std::lock_guard<std::mutex> lck(_mtx);
    _config = std::move(config);
    _has_audio = has_audio;
    _has_video = has_video;
}

std::vector<RtmpPacket::Ptr> RtmpMediaSource::getConfig() const {
    std::lock_guard<std::mutex> lck(_mtx);
    // Copied under the lock, so a caller can walk its list while setConfig replaces the member.
    return _config;
}

std::string RtmpMediaSource::flvHeader() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return makeFlvHeader(_has_audio, _has_video);
}

void RtmpMediaSource::write(RtmpPacket::Ptr pkt, bool key) {
    // Script tags are counted with audio, as is everything that is not video.
    addBytes(pkt->type == kFlvVideo ? TrackVideo : TrackAudio, pkt->body_size);
    _ring->write(std::move(pkt), key);
}

} // namespace mediakit
