#pragma once
// The fMP4 output of a stream muxer: fragments into the stream's "fmp4" source.
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Fmp4/Fmp4MediaSource.h"
#include "mediakit/Fmp4/Fmp4Muxer.h"
#include "mediakit/Common/SourceOutput.h"

namespace mediakit {

class Fmp4MediaSourceMuxer : public SourceOutput<Fmp4MediaSource> {
public:
    Fmp4MediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
        : SourceOutput(tuple, option.fmp4_demand) {}

    bool addTrack(const Track::Ptr &track) override;
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;

private:
    Fmp4Muxer _muxer;
    bool _has_video = false;
};

} // namespace mediakit
