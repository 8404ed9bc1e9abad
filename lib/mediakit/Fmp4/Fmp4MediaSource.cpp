/*
 * Holds the stream's init segment next to its ring of fragments. The mutex guards only the segment
 * pointer, so a reader gets the old or the new segment whole.
 */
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
    _init = makeHttpChunk(init.data(), init.size());
}

toolkit::Buffer::Ptr Fmp4MediaSource::getInitSegment() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _init;
}

void Fmp4MediaSource::write(toolkit::Buffer::Ptr fragment, bool key) {
    // Bytes are counted as video whatever the fragment holds.
    addBytes(TrackVideo, fragment->size());
    _ring->write(std::move(fragment), key);
}

} // namespace mediakit
