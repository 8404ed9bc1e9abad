#pragma once
// The "ts" source of a stream: MPEG-TS of whole frames fanned out to its readers (HTTP-TS players).

#include "mediakit/Ts/RingMediaSource.h"
#include "toolkit/Network/Buffer.h"

namespace mediakit {

// One frame's TS packets (immutable once written) per ring entry.
class TsMediaSource : public RingMediaSource<toolkit::Buffer::Ptr> {
public:
    using Ptr = std::shared_ptr<TsMediaSource>;
    using Packet = toolkit::Buffer::Ptr;

    static Ptr create(const MediaTuple &tuple);
    ~TsMediaSource() override;

    void write(Packet pkt, bool key);

private:
    explicit TsMediaSource(const MediaTuple &tuple) : RingMediaSource("ts", tuple) {}
};

} // namespace mediakit
