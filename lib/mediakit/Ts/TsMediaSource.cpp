/*
 * Puts ready-made chunks into the source's ring, passing on the flag that marks a starting point,
 * and counts their bytes as video.
 */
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

void TsMediaSource::write(toolkit::Buffer::Ptr chunk, size_t bytes, bool key) {
    addBytes(TrackVideo, bytes);
    _ring->write(std::move(chunk), key);
}

} // namespace mediakit
