#include "mediakit/Rtsp/RtspMediaSource.h"

namespace mediakit {

namespace {
// A part of another buffer, keeping it alive.
class BufferView : public toolkit::Buffer {
public:
    BufferView(toolkit::Buffer::Ptr parent, size_t offset)
        : _parent(std::move(parent)), _data(_parent->data() + offset), _size(_parent->size() - offset) {}
    char *data() const override { return _data; }
    size_t size() const override { return _size; }

private:
    toolkit::Buffer::Ptr _parent;
    char *_data;
    size_t _size;
};
} // namespace

RtspPacket::Ptr RtspPacket::create(const std::string &packet, uint8_t track, bool rtcp) {
    auto pkt = std::make_shared<RtspPacket>();
    std::string framed;
    framed.reserve(packet.size() + 4);
    framed.push_back('$');
    framed.push_back(char(track * 2 + (rtcp ? 1 : 0)));
    framed.push_back(char(packet.size() >> 8));
    framed.push_back(char(packet.size()));
    framed += packet;
    pkt->track = track;
    pkt->rtcp = rtcp;
    pkt->interleaved = std::make_shared<toolkit::BufferLikeString>(std::move(framed));
    pkt->packet = std::make_shared<BufferView>(pkt->interleaved, 4);
    return pkt;
}

RtspMediaSource::Ptr RtspMediaSource::create(const MediaTuple &tuple) {
    Ptr src(new RtspMediaSource(tuple));
    std::weak_ptr<RtspMediaSource> weak = src;
    src->_ring = Ring::create(512, 8192, 3, [weak](size_t count) {
        if (auto self = weak.lock()) self->onReaderChanged(int(count));
    });
    return src;
}

RtspMediaSource::~RtspMediaSource() { unregist(); }

int RtspMediaSource::readerCount() { return int(_ring->readerCount()); }

void RtspMediaSource::setSdp(std::string sdp, size_t track_count) {
    std::lock_guard<std::mutex> lck(_mtx);
    _sdp = std::move(sdp);
    _tracks = track_count;
}

std::string RtspMediaSource::getSdp() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _sdp;
}

size_t RtspMediaSource::trackCount() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _tracks;
}

void RtspMediaSource::write(RtspPacketList pkts, bool key) {
    for (auto &pkt : *pkts) addBytes(pkt->track == 0 ? TrackVideo : TrackAudio, pkt->packet->size());
    _ring->write(std::move(pkts), key);
}

} // namespace mediakit
