#include "mediakit/Ts/TsMediaSource.h"

namespace mediakit {

TsMediaSource::Ptr TsMediaSource::create(const MediaTuple &tuple) {
    Ptr src(new TsMediaSource(tuple));
    std::weak_ptr<TsMediaSource> weak = src;
    src->_ring = Ring::create(256, 4096, 3, [weak](size_t count) {
        if (auto self = weak.lock()) {
            self->onReaderChanged(int(count));
        }
    });
    return src;
}

TsMediaSource::~TsMediaSource() {
    unregist();
}

int TsMediaSource::readerCount() {
    return int(_ring->readerCount());
}

void TsMediaSource::write(Packet pkt, bool key) {
    addBytes(TrackVideo, pkt->size());
    _ring->write(std::move(pkt), key);
}

} // namespace mediakit
