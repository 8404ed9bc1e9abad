#pragma once
// The RTMP output of a stream muxer: FLV tags into the stream's "rtmp" source.
#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Rtmp/RtmpMediaSource.h"

namespace mediakit {

class RtmpMediaSourceMuxer : public ProtocolOutput {
public:
    RtmpMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option);
    ~RtmpMediaSourceMuxer() override;

    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    // Publishes the configuration tags and registers the source.
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    void setListener(const std::weak_ptr<MediaSourceEvent> &listener) override { _source->setListener(listener); }
    int readerCount() override { return _source->readerCount(); }
    bool isEnabled() override { return !_option.rtmp_demand || _source->readerCount() > 0; }
    const RtmpMediaSource::Ptr &getSource() const { return _source; }

private:
    void onTag(FlvTag &&tag);

    ProtocolOption _option;
    RtmpMediaSource::Ptr _source;
    FlvMuxer _muxer;
};

} // namespace mediakit
