#pragma once
// The "fmp4" source of a stream: an init segment and one fragment per frame, fanned out to
// HTTP-fMP4 players.
#include "mediakit/Common/RingMediaSource.h"
#include "toolkit/Network/Buffer.h"

#include <mutex>

namespace mediakit {

// Each fragment is stored as one chunk of a chunked HTTP body (see HttpChunkBuffer) for its readers,
// the HTTP-fMP4 players; so is the init segment.
class Fmp4MediaSource : public RingMediaSource<toolkit::Buffer::Ptr> {
public:
    using Ptr = std::shared_ptr<Fmp4MediaSource>;

    static Ptr create(const MediaTuple &tuple);
    ~Fmp4MediaSource() override;

    void setInitSegment(std::string init);
    toolkit::Buffer::Ptr getInitSegment() const;
    // A fragment already framed as a chunk.
    void write(toolkit::Buffer::Ptr fragment, bool key);

private:
    explicit Fmp4MediaSource(const MediaTuple &tuple) : RingMediaSource("fmp4", tuple) {}
    mutable std::mutex _mtx;
    toolkit::Buffer::Ptr _init;
};

} // namespace mediakit
