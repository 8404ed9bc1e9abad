#pragma once
// The TS output of a stream muxer: TS muxing into the stream's "ts" source.

#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Common/SourceOutput.h"
#include "mediakit/Ts/TsMediaSource.h"
#include "mediakit/Ts/TsMuxer.h"

namespace mediakit {

class TsMediaSourceMuxer : public SourceOutput<TsMediaSource> {
public:
    TsMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option);

    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    // Registers the source.
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;

private:
    TsMuxer _muxer;
};

} // namespace mediakit
