#include "mediakit/Rtmp/RtmpMediaSource.h"

#include "mediakit/Rtmp/RtmpChunk.h"

namespace mediakit {

RtmpPacket::Ptr RtmpPacket::create(const FlvTag &tag) {
    auto pkt = std::make_shared<RtmpPacket>();
    auto flv = std::make_shared<HttpChunkBuffer>(kFlvTagOverhead + tag.body.size());
    appendFlvTag(flv->body(), tag.type, tag.dts, tag.body);
    flv->seal();
    pkt->http_flv = std::move(flv);
    uint32_t csid = tag.type == kFlvVideo ? kRtmpVideoCsid : tag.type == kFlvAudio ? kRtmpAudioCsid : kRtmpDataCsid;
    uint8_t type = tag.type == kFlvScript ? uint8_t(kRtmpDataAmf0) : tag.type;
    pkt->rtmp = std::make_shared<toolkit::BufferLikeString>(
        makeRtmpChunks(csid, type, kRtmpPlayStreamId, tag.dts, reinterpret_cast<const uint8_t *>(tag.body.data()),
                       tag.body.size(), kRtmpOutChunkSize));
    pkt->type = tag.type;
    pkt->body_size = tag.body.size();
    return pkt;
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
    return _config;
}

std::string RtmpMediaSource::flvHeader() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return makeFlvHeader(_has_audio, _has_video);
}

void RtmpMediaSource::write(RtmpPacket::Ptr pkt, bool key) {
    addBytes(pkt->type == kFlvVideo ? TrackVideo : TrackAudio, pkt->body_size);
    _ring->write(std::move(pkt), key);
}

} // namespace mediakit
