#pragma once
// Base of a protocol's source whose packets fan out through a ring (TS, RTMP, RTSP, fMP4): the
// ring with its cache from the last key packet, and its reader count reported to the stream.
#include "mediakit/Common/HttpChunkBuffer.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Util/RingBuffer.h"

#include <memory>
#include <string>

namespace mediakit {

template <typename Packet>
class RingMediaSource : public MediaSource {
public:
    using Ring = RingBuffer<Packet>;

    int readerCount() override { return int(_ring->readerCount()); }
    // Readers attach here; a late reader starts at the last key packet.
    const typename Ring::Ptr &getRing() const { return _ring; }
    // Drops the cached packets (new tracks); readers wait for the next key packet.
    void clearCache() { _ring->clearCache(); }

protected:
    RingMediaSource(const std::string &schema, const MediaTuple &tuple) : MediaSource(schema, tuple) {}

    // Once, right after the source is made (see RingBuffer::create for the sizes).
    void makeRing(size_t max_behind, size_t max_cache) {
        std::weak_ptr<MediaSource> weak = shared_from_this();
        _ring = Ring::create(max_behind, max_cache, 3, [weak](size_t count) {
            if (auto self = weak.lock()) self->onReaderChanged(int(count));
        });
    }

    typename Ring::Ptr _ring;
};

} // namespace mediakit
