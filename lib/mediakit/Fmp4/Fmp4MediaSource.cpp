#include "mediakit/Fmp4/Fmp4MediaSource.h"

namespace mediakit {

Fmp4MediaSource::Ptr Fmp4MediaSource::create(const MediaTuple &tuple) {
    Ptr src(new Fmp4MediaSource(tuple));
    src->makeRing(512, 8192);
    return src;
}

Fmp4MediaSource::~Fmp4MediaSource() { unregist(); }

void Fmp4MediaSource::setInitSegment(std::string init) {
    std::lock_guard<std::mutex> lck(_mtx);
    _init = std::make_shared<toolkit::BufferLikeString>(std::move(init));
}

toolkit::Buffer::Ptr Fmp4MediaSource::getInitSegment() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _init;
}

void Fmp4MediaSource::write(Packet pkt, bool key) {
    addBytes(TrackVideo, pkt->size());
    _ring->write(std::move(pkt), key);
}

} // namespace mediakit
