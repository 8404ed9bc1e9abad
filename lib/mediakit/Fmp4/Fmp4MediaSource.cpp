#include "mediakit/Fmp4/Fmp4MediaSource.h"

namespace mediakit {

Fmp4MediaSource::Ptr Fmp4MediaSource::create(const MediaTuple &tuple) {
    Ptr src(new Fmp4MediaSource(tuple));
    std::weak_ptr<Fmp4MediaSource> weak = src;
    src->_ring = Ring::create(512, 8192, 3, [weak](size_t count) {
        if (auto self = weak.lock()) self->onReaderChanged(int(count));
    });
    return src;
}

Fmp4MediaSource::~Fmp4MediaSource() { unregist(); }

int Fmp4MediaSource::readerCount() { return int(_ring->readerCount()); }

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
