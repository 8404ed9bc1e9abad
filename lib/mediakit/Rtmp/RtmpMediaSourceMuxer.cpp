/*
 * Feeds frames through an FLV muxer, whose tags come back through onTag and go into the source's
 * ring as packets.
 */
#include "mediakit/Rtmp/RtmpMediaSourceMuxer.h"

namespace mediakit {

RtmpMediaSourceMuxer::RtmpMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
    : SourceOutput(tuple, option.rtmp_demand), _muxer([this](FlvTag &&tag) { onTag(std::move(tag)); }) {}

void RtmpMediaSourceMuxer::onTag(FlvTag &&tag) {
    // without video every audio tag is a place to start
    bool key = tag.type == kFlvVideo ? tag.key : !_muxer.hasVideo();
    _source->write(RtmpPacket::create(tag), key);
}

void RtmpMediaSourceMuxer::addTrackCompleted() {
    std::vector<RtmpPacket::Ptr> config;
    for (auto &tag : _muxer.configTags()) config.push_back(RtmpPacket::create(tag));
    // Set before regist(), so a player that finds the source also finds its configuration.
    _source->setConfig(std::move(config), _muxer.hasAudio(), _muxer.hasVideo());
    _source->regist();
}

void RtmpMediaSourceMuxer::resetTracks() {
    // A new muxer forgets the old tracks; the cache goes too, since its packets belong to them.
    _muxer = FlvMuxer([this](FlvTag &&tag) { onTag(std::move(tag)); });
    _source->clearCache();
}

bool RtmpMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (!isEnabled()) return false;
    _muxer.inputFrame(frame);
    return true;
}

} // namespace mediakit
