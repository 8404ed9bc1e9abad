#include "mediakit/Fmp4/Fmp4Format.h"

#include "mediakit/Common/HttpChunkBuffer.h"

namespace mediakit {

std::vector<Fmp4Format::Packet> Fmp4Format::configPackets() {
    auto init = _muxer.initSegment();
    return {makeHttpChunk(init.data(), init.size())};
}

size_t Fmp4Format::inputFrame(const Frame::Ptr &frame, Packet &packet, bool &) {
    // a fragment is the frame's bytes plus small boxes (start codes become 4-byte sizes)
    auto chunk = std::make_shared<HttpChunkBuffer>(frame->size() + 256);
    if (!_muxer.fragment(*frame, chunk->body(), 2)) {
        return 0;
    }
    chunk->seal();
    size_t bytes = chunk->size();
    packet = std::move(chunk);
    return bytes;
}

}  // namespace mediakit
