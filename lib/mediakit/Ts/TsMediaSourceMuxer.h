#pragma once
// The TS output of a stream muxer: TS muxing into the stream's "ts" source.

#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Ts/TsMediaSource.h"
#include "mediakit/Ts/TsMuxer.h"

namespace mediakit {

class TsMediaSourceMuxer : public ProtocolOutput {
public:
    TsMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option);
    ~TsMediaSourceMuxer() override;

    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    // Registers the source.
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    void setListener(const std::weak_ptr<MediaSourceEvent> &listener) override { _source->setListener(listener); }
    int readerCount() override { return _source->readerCount(); }
    bool isEnabled() override { return !_option.ts_demand || _source->readerCount() > 0; }
    const TsMediaSource::Ptr &getSource() const { return _source; }

private:
    ProtocolOption _option;
    TsMediaSource::Ptr _source;
    TsMuxer _muxer;
};

} // namespace mediakit
