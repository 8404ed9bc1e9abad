#pragma once
// The "fmp4" format: an init segment and one fragment per frame, each stored as one chunk of a
// chunked HTTP body (see HttpChunkBuffer) for its readers, the HTTP-fMP4 players. The init segment
// is what a reader gets before its first fragment.

#include "mediakit/Common/MediaFormat.h"
#include "mediakit/Fmp4/Fmp4Muxer.h"
#include "toolkit/Network/Buffer.h"

namespace mediakit {

class Fmp4Format : public MediaFormat<toolkit::Buffer::Ptr> {
public:
    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    std::vector<Packet> configPackets() override;
    size_t inputFrame(const Frame::Ptr &frame, Packet &packet, bool &opens) override;
    void reset() override { _muxer = Fmp4Muxer(); }

private:
    Fmp4Muxer _muxer;
};

}  // namespace mediakit
