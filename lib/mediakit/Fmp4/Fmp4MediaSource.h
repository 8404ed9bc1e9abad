#pragma once
// The "fmp4" source of a stream: an init segment and one fragment per frame, fanned out to
// HTTP-fMP4 players.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Network/Buffer.h"

#include <mutex>

namespace mediakit {

class Fmp4MediaSource : public MediaSource {
public:
    using Ptr = std::shared_ptr<Fmp4MediaSource>;
    using Packet = toolkit::Buffer::Ptr;
    using Ring = RingBuffer<Packet>;

    static Ptr create(const MediaTuple &tuple);
    ~Fmp4MediaSource() override;

    int readerCount() override;
    const Ring::Ptr &getRing() const { return _ring; }
    void setInitSegment(std::string init);
    toolkit::Buffer::Ptr getInitSegment() const;
    void write(Packet pkt, bool key);
    void clearCache() { _ring->clearCache(); }

private:
    explicit Fmp4MediaSource(const MediaTuple &tuple) : MediaSource("fmp4", tuple) {}
    Ring::Ptr _ring;
    mutable std::mutex _mtx;
    toolkit::Buffer::Ptr _init;
};

} // namespace mediakit
