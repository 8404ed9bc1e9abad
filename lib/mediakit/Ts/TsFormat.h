#pragma once
// The "ts" format: one frame's TS packets per ring entry, stored as one chunk of a chunked HTTP body
// (see HttpChunkBuffer) for its readers, the HTTP-TS players. A reader may start where PAT and PMT
// are written (see TsMuxer). G.711 audio is left out (see TsMuxer::Carries).

#include "mediakit/Common/MediaFormat.h"
#include "mediakit/Ts/TsMuxer.h"
#include "toolkit/Network/Buffer.h"

namespace mediakit {

class TsFormat : public MediaFormat<toolkit::Buffer::Ptr> {
public:
    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    size_t inputFrame(const Frame::Ptr &frame, Packet &packet, bool &opens) override;
    void reset() override { _muxer.resetTracks(); }

private:
    TsMuxer _muxer{TsMuxer::Carries::StandardTypes};
};

}  // namespace mediakit
