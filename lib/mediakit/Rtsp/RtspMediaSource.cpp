/*
 * Packs the RTP and RTCP packets of one frame into a single buffer and passes it to a ring that
 * serves the readers. The builder puts a four-byte interleave head before each packet and notes
 * its offset, then finish() turns the store into a shared entry from which framed() and payload()
 * cut views. The SDP and track count have a mutex of their own, which write() doesn't take.
 */
#include "mediakit/Rtsp/RtspMediaSource.h"

#include "mediakit/Util/BufferPool.h"

#include <algorithm>

namespace mediakit {

toolkit::Buffer::Ptr RtspFrame::framed(const Packet &pkt) const {
    return std::make_shared<toolkit::BufferView>(interleaved, pkt.offset, pkt.size + 4);
}

toolkit::Buffer::Ptr RtspFrame::payload(const Packet &pkt) const {
    return std::make_shared<toolkit::BufferView>(interleaved, pkt.offset + 4, pkt.size);
}

void RtspFrameBuilder::reserve(size_t frame_size, size_t max_payload) {
    // per packet: interleave head, RTP header, payload headers; reports come on top
    constexpr size_t kPacketOverhead = 4 + 12 + 3, kReports = 256;
    // The spare two cover the cut-off remainder and one extra packet: 3000 bytes at 1400 give 2 +
    // 2 = 4. A max_payload of 0 counts as 1, so the division can't fail.
    size_t packets = frame_size / std::max<size_t>(max_payload, 1) + 2;
    _data.reserve(roundedCapacity(_data.size() + frame_size + packets * kPacketOverhead + kReports));
    _packets.reserve(_packets.size() + packets + 2);
}

void RtspFrameBuilder::add(const char *packet, size_t size, uint8_t track, bool rtcp) {
    RtspFrame::Packet pkt;
    pkt.track = track;
    pkt.rtcp = rtcp;
    pkt.offset = _data.size();
    pkt.size = size;
    _data.push_back('$');
    _data.push_back(char(track * 2 + (rtcp ? 1 : 0)));
    // The length is 16 bits, high byte first: 1400 is stored as 0x05 0x78. A packet must therefore
    // stay below 65536 bytes.
    _data.push_back(char(size >> 8));
    _data.push_back(char(size));
    _data.append(packet, size);
    _packets.push_back(pkt);
}

RtspFrame::Ptr RtspFrameBuilder::finish() {
    auto frame = std::make_shared<RtspFrame>();
    frame->interleaved = std::make_shared<toolkit::BufferLikeString>(std::move(_data));
    for (auto &pkt : _packets) frame->track_mask |= 1u << pkt.track;
    frame->packets = std::move(_packets);
    // A moved-from string has no defined content, and the next frame's offsets must start at 0.
    _data = std::string();
    _packets.clear();
    return frame;
}

RtspMediaSource::Ptr RtspMediaSource::create(const MediaTuple &tuple) {
    Ptr src(new RtspMediaSource(tuple));
    src->makeRing(512, 8192);
    return src;
}

RtspMediaSource::~RtspMediaSource() { unregist(); }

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

void RtspMediaSource::write(RtspFrame::Ptr frame, bool key) {
    for (auto &pkt : frame->packets) addBytes(pkt.track == 0 ? TrackVideo : TrackAudio, pkt.size);
    _ring->write(std::move(frame), key);
}

} // namespace mediakit
