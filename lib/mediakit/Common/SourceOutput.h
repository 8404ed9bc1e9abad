#pragma once
// What every protocol output of a stream muxer (TS, RTMP, RTSP, fMP4) shares: the protocol's
// source, with the stream muxer as its listener, and the on-demand rule: an output whose
// "*_demand" option is set muxes only while its source has readers.
#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/MediaSource.h"

#include <memory>

namespace mediakit {

template <typename Source>
class SourceOutput : public ProtocolOutput {
public:
    SourceOutput(const MediaTuple &tuple, bool on_demand) : _source(Source::create(tuple)), _on_demand(on_demand) {}
    ~SourceOutput() override { _source->unregist(); }

    void setListener(const std::weak_ptr<MediaSourceEvent> &listener) override { _source->setListener(listener); }
    int readerCount() override { return _source->readerCount(); }
    bool isEnabled() override { return !_on_demand || _source->readerCount() > 0; }
    const std::shared_ptr<Source> &getSource() const { return _source; }

protected:
    std::shared_ptr<Source> _source;

private:
    bool _on_demand;
};

} // namespace mediakit
