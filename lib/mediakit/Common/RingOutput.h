#pragma once
// The output of a stream muxer in one format: muxes each frame once into the format's packets and
// writes them into the protocol's source, whose ring fans them out to the readers. It registers the
// source once the tracks are complete, with the stream muxer as its listener, and owns what every
// format shares: ring sizes (ProtocolOption::ringSize), the on-demand rule (a "<protocol>_demand"
// output muxes only while its source has readers), and where readers may start.

#include "mediakit/Common/MediaFormat.h"
#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/RingSource.h"

#include <memory>
#include <vector>

namespace mediakit {

template <typename Packet>
class RingOutput : public ProtocolOutput {
public:
    using Format = MediaFormat<Packet>;
    using Source = RingSource<Packet>;

    RingOutput(const std::string &protocol, const MediaTuple &tuple, const ProtocolOption &option,
               std::unique_ptr<Format> format)
        : _source(Source::create(protocol, tuple, option.ringSize(protocol))),
          _on_demand(option.onDemand(protocol)),
          _format(std::move(format)) {}
    ~RingOutput() override { _source->unregist(); }

    const std::shared_ptr<Source> &getSource() const { return _source; }

    void setListener(const std::weak_ptr<MediaSourceEvent> &listener) override { _source->setListener(listener); }
    int readerCount() override { return _source->readerCount(); }
    bool isEnabled() override { return !_on_demand || _source->readerCount() > 0; }

    bool addTrack(const Track::Ptr &track) override {
        if (!_format->addTrack(track)) {
            return false;
        }
        _has_video = _has_video || track->getTrackType() == TrackVideo;
        _tracks.push_back(track);
        return true;
    }
    // Publishes what readers get first and registers the source.
    void addTrackCompleted() override {
        _config_version = configVersion();
        _source->setConfig(_format->header(), _format->configPackets());
        _source->regist();
    }
    void resetTracks() override {
        _format->reset();
        _has_video = false;
        _tracks.clear();
        _source->clearCache();
    }
    void breakGroup() override { _source->breakGroup(); }
    bool inputFrame(const Frame::Ptr &frame) override {
        if (!isEnabled()) {
            return false;
        }
        if (frame->keyFrame() && frame->getTrackType() == TrackVideo && configVersion() != _config_version) {
            // new parameter sets arrived with this key frame: readers that join from it on get a
            // description and sequence headers built from them
            _config_version = configVersion();
            _source->setConfig(_format->header(), _format->configPackets());
        }
        Packet packet;
        bool opens = true;
        size_t bytes = _format->inputFrame(frame, packet, opens);
        if (!bytes) {
            return false;
        }
        // a group starts at a video key frame; without video every packet is a place to start
        bool starts = _has_video ? frame->getTrackType() == TrackVideo && frame->keyFrame() : true;
        _source->write(std::move(packet), opens && starts, frame->getTrackType(), bytes);
        return true;
    }

private:
    uint64_t configVersion() const {
        uint64_t version = 0;
        for (auto &t : _tracks) version += t->configVersion();
        return version;
    }

    std::shared_ptr<Source> _source;
    std::vector<Track::Ptr> _tracks;
    uint64_t _config_version = 0;
    bool _on_demand;
    std::unique_ptr<Format> _format;
    bool _has_video = false;
};

}  // namespace mediakit
