#pragma once
// The source of a protocol whose packets fan out through a ring (RTMP, RTSP, TS, fMP4): the ring
// with its cache from the last key packet, what a reader gets before the first packet, and the
// reader count reported to the stream. Written by its RingOutput on the stream's owner poller;
// read from any thread.

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Util/IfAlive.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mediakit {

template <typename Packet>
class RingSource final : public MediaSource {
public:
    using Ptr = std::shared_ptr<RingSource>;
    using Ring = RingBuffer<Packet>;

    static Ptr create(const std::string &schema, const MediaTuple &tuple, const ProtocolOption::RingSize &size) {
        Ptr src(new RingSource(schema, tuple));
        src->_ring = Ring::create(size.max_behind, size.max_cache, 3,
                                  toolkit::ifAlive(std::weak_ptr<MediaSource>(src), [](const MediaSource::Ptr &self, size_t count) {
                                      self->onReaderChanged(int(count));
                                  }));
        return src;
    }
    ~RingSource() override { unregist(); }

    int readerCount() override { return int(_ring->readerCount()); }
    std::vector<std::shared_ptr<toolkit::SocketHelper>> getPlayerList() override { return _ring->sessions(); }
    // Readers attach here; a late reader starts at the last key packet.
    const typename Ring::Ptr &getRing() const { return _ring; }
    // What a reader gets before anything else (see MediaFormat::header).
    std::string header() const {
        std::lock_guard<std::mutex> lck(_mtx);
        return _header;
    }
    // What a reader gets before its first packet (see MediaFormat::configPackets).
    std::vector<Packet> configPackets() const {
        std::lock_guard<std::mutex> lck(_mtx);
        return _config;
    }

    // The writer's side.
    void setConfig(std::string header, std::vector<Packet> config) {
        std::lock_guard<std::mutex> lck(_mtx);
        _header = std::move(header);
        _config = std::move(config);
    }
    void write(Packet pkt, bool key, TrackType type, size_t bytes) {
        addBytes(type, bytes);
        _ring->write(std::move(pkt), key);
    }
    // Drops the cached packets (new tracks); readers wait for the next key packet.
    void clearCache() { _ring->clearCache(); }
    // The group being written lost packets: readers that join now wait for the next key packet.
    void breakGroup() { _ring->breakGroup(); }

private:
    RingSource(const std::string &schema, const MediaTuple &tuple) : MediaSource(schema, tuple) {}

    typename Ring::Ptr _ring;
    mutable std::mutex _mtx;
    std::string _header;
    std::vector<Packet> _config;
};

}  // namespace mediakit
