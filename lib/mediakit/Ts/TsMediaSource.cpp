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

void TsMediaSource::write(const char *data, size_t size, bool key) {
    addBytes(TrackVideo, size);
    _ring->write(makeHttpChunk(data, size), key);
}

} // namespace mediakit
