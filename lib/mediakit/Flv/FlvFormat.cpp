/*
 * Packs the muxer's tags into shared packets that many players can send. The muxer's callback
 * leaves its result in _made, and inputFrame collects it right after the muxer returns.
 */
#include "mediakit/Flv/FlvFormat.h"

#include "mediakit/Common/HttpChunkBuffer.h"

namespace mediakit {

FlvPacket::Ptr FlvPacket::create(const FlvTag &tag) {
    auto pkt = std::make_shared<FlvPacket>();
    auto flv = std::make_shared<HttpChunkBuffer>(kFlvTagOverhead + tag.body.size());
    appendFlvTag(flv->body(), tag.type, tag.dts, tag.body);
    flv->seal();
    pkt->http_flv = std::move(flv);
    pkt->type = tag.type;
    pkt->dts = tag.dts;
    pkt->body_size = tag.body.size();
    return pkt;
}

// Found by counting back from the end, so the length of the chunk header in front does not matter.
const uint8_t *FlvPacket::body() const {
    // the tag body ends the FLV form, before the previous-tag size and the chunk's CRLF
    return reinterpret_cast<const uint8_t *>(http_flv->data() + http_flv->size() - 2 - 4 - body_size);
}

// The first caller's make decides the form for good. The release store pairs with the acquire
// load, so a reader that sees the flag also sees _rtmp.
const toolkit::Buffer::Ptr &FlvPacket::rtmp(MakeForm make) const {
    // once made, every later player takes it after one load
    if (!_rtmp_ready.load(std::memory_order_acquire)) {
        std::call_once(_rtmp_made, [this, make]() {
            _rtmp = make(*this);
            _rtmp_ready.store(true, std::memory_order_release);
        });
    }
    return _rtmp;
}

FlvFormat::FlvFormat() : _muxer(makeMuxer()) {}

// The callback captures this, so it is bound to this object's address.
FlvMuxer FlvFormat::makeMuxer() {
    return FlvMuxer([this](FlvTag &&tag) { _made = FlvPacket::create(tag); });
}

std::vector<FlvFormat::Packet> FlvFormat::configPackets() {
    std::vector<Packet> config;
    for (auto &tag : _muxer.configTags()) {
        config.push_back(FlvPacket::create(tag));
    }
    return config;
}

size_t FlvFormat::inputFrame(const Frame::Ptr &frame, Packet &packet, bool &) {
    _muxer.inputFrame(frame);
    if (!_made) {
        return 0;
    }
    size_t bytes = _made->body_size;
    packet = std::move(_made);
    _made = nullptr;
    return bytes;
}

// The new muxer has no tracks, so they must be added again.
void FlvFormat::reset() { _muxer = makeMuxer(); }

}  // namespace mediakit
