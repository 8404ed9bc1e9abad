#pragma once
// The RTMP output of a stream muxer: FLV tags into the stream's "rtmp" source.
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Rtmp/RtmpMediaSource.h"
#include "mediakit/Common/SourceOutput.h"

namespace mediakit {

class RtmpMediaSourceMuxer : public SourceOutput<RtmpMediaSource> {
public:
    RtmpMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option);

    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    // Publishes the configuration tags and registers the source.
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;

private:
    void onTag(FlvTag &&tag);

    FlvMuxer _muxer;
};

} // namespace mediakit
