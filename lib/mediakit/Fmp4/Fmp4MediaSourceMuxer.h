#pragma once
// The fMP4 output of a stream muxer: fragments into the stream's "fmp4" source.
#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Fmp4/Fmp4MediaSource.h"
#include "mediakit/Fmp4/Fmp4Muxer.h"

namespace mediakit {

class Fmp4MediaSourceMuxer : public ProtocolOutput {
public:
    Fmp4MediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
        : _option(option), _source(Fmp4MediaSource::create(tuple)) {}
    ~Fmp4MediaSourceMuxer() override;

    bool addTrack(const Track::Ptr &track) override;
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    void setListener(const std::weak_ptr<MediaSourceEvent> &listener) override { _source->setListener(listener); }
    int readerCount() override { return _source->readerCount(); }
    bool isEnabled() override { return !_option.fmp4_demand || _source->readerCount() > 0; }
    const Fmp4MediaSource::Ptr &getSource() const { return _source; }

private:
    ProtocolOption _option;
    Fmp4MediaSource::Ptr _source;
    Fmp4Muxer _muxer;
    bool _has_video = false;
};

} // namespace mediakit
