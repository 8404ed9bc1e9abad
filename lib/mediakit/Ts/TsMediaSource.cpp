#include "mediakit/Ts/TsMediaSource.h"

namespace mediakit {

TsMediaSource::Ptr TsMediaSource::create(const MediaTuple &tuple) {
    Ptr src(new TsMediaSource(tuple));
    src->makeRing(256, 4096);
    return src;
}

TsMediaSource::~TsMediaSource() {
    unregist();
}

void TsMediaSource::write(Packet pkt, bool key) {
    addBytes(TrackVideo, pkt->size());
    _ring->write(std::move(pkt), key);
}

} // namespace mediakit
