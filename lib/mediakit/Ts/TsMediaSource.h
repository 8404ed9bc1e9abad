#pragma once
// The "ts" source of a stream: MPEG-TS of whole frames fanned out to its readers (HTTP-TS players).

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Network/Buffer.h"

namespace mediakit {

class TsMediaSource : public MediaSource {
public:
    using Ptr = std::shared_ptr<TsMediaSource>;
    // One frame's TS packets (immutable once written).
    using Packet = toolkit::Buffer::Ptr;
    using Ring = RingBuffer<Packet>;

    static Ptr create(const MediaTuple &tuple);
    ~TsMediaSource() override;

    int readerCount() override;
    // Readers attach here; a late reader starts at the last key frame.
    const Ring::Ptr &getRing() const { return _ring; }
    void write(Packet pkt, bool key);
    void clearCache() { _ring->clearCache(); }

private:
    explicit TsMediaSource(const MediaTuple &tuple) : MediaSource("ts", tuple) {}
    Ring::Ptr _ring;
};

} // namespace mediakit
