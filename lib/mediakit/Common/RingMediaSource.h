#pragma once
// Base of a protocol's source whose packets fan out through a ring (TS, RTMP, RTSP, fMP4): the
// ring with its cache from the last key packet, and its reader count reported to the stream.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Network/Buffer.h"

#include <cstdio>
#include <memory>
#include <string>

namespace mediakit {

// data framed as one chunk of a chunked HTTP body (size line, data, CRLF): the form in which a
// source stores what HTTP players send, once for all of them.
inline toolkit::Buffer::Ptr makeHttpChunk(const char *data, size_t size) {
    char head[20];
    int len = snprintf(head, sizeof(head), "%zx\r\n", size);
    std::string chunk;
    chunk.reserve(size_t(len) + size + 2);
    chunk.append(head, size_t(len)).append(data, size).append("\r\n");
    return std::make_shared<toolkit::BufferLikeString>(std::move(chunk));
}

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
