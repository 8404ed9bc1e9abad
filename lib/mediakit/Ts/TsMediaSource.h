#pragma once
// The "ts" source of a stream: MPEG-TS of whole frames fanned out to its readers (HTTP-TS players).

#include "mediakit/Common/RingMediaSource.h"
#include "toolkit/Network/Buffer.h"

namespace mediakit {

// One frame's TS packets per ring entry, stored as one chunk of a chunked HTTP body (see
// HttpChunkBuffer) for its readers, the HTTP-TS players.
class TsMediaSource : public RingMediaSource<toolkit::Buffer::Ptr> {
public:
    using Ptr = std::shared_ptr<TsMediaSource>;

    static Ptr create(const MediaTuple &tuple);
    ~TsMediaSource() override;

    // A frame's packets (bytes of them) already framed as a chunk.
    void write(toolkit::Buffer::Ptr chunk, size_t bytes, bool key);

private:
    explicit TsMediaSource(const MediaTuple &tuple) : RingMediaSource("ts", tuple) {}
};

} // namespace mediakit
