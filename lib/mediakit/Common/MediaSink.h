#pragma once
// Sinks of tracks and frames: what every protocol muxer and recorder implements, and MediaSink, which
// gathers the tracks of a stream and waits until they are ready before frames go on.

#include "mediakit/Extension/Track.h"
#include "toolkit/Util/TimeTicker.h"

#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <vector>

namespace mediakit {

// A protocol muxer or recorder: gets ready tracks (addTrack), then addTrackCompleted, then frames.
// resetTracks drops the tracks (a new set follows).
class MediaSinkInterface : public FrameWriterInterface, public TrackListener {
public:
    using Ptr = std::shared_ptr<MediaSinkInterface>;
};

class MediaSourceEvent;

// A protocol output or recorder that the stream muxer drives: a sink that may have readers and may
// report source events to the muxer.
class ProtocolOutput : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<ProtocolOutput>;
    // The muxer, as listener of the sources this output registers.
    virtual void setListener(const std::weak_ptr<MediaSourceEvent> &listener) = 0;
    virtual int readerCount() = 0;
    // Whether the output wants frames now (an on-demand output without readers does not).
    virtual bool isEnabled() { return true; }
    // The group of pictures being written lost frames: readers that join now wait for the next key
    // frame.
    virtual void breakGroup() {}
};

// Lists the tracks of a stream.
class TrackSource {
public:
    virtual ~TrackSource() = default;
    virtual std::vector<Track::Ptr> getTracks(bool ready = true) const = 0;
};

// Gathers up to one video and one audio track. Tracks are ready once their decoder configuration has
// been seen in the frames; when all are ready (or general.wait_track_ready_ms ran out: tracks still
// not ready are dropped, if at least one is ready) onTrackReady runs for each, then onAllTrackReady,
// then the frames cached meanwhile and all later ones go to onTrackFrame.
// Without addTrackCompleted the track list counts as complete general.wait_add_track_ms after the
// first track. Use it on one thread; only getTracks (and the tracks' figures) may be read from any.
class MediaSink : public MediaSinkInterface, public TrackSource {
public:
    MediaSink();
    bool addTrack(const Track::Ptr &track) override;
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    void flush() override;
    // Media was lost before the next frame (packets lost or dropped as damaged): what the tracks
    // hold goes on, then video frames are dropped until the next key frame, and readers that join
    // meanwhile wait for it (onLoss).
    void inputLoss();
    std::vector<Track::Ptr> getTracks(bool ready = true) const override;
    // The same tracks one by one under the track lock, without copying the list: visit must not call
    // back into this sink.
    void forEachTrack(bool ready, const TrackVisitor &visit) const;
    bool isAllTrackReady() const { return _all_track_ready; }

    void enableAudio(bool enable) { _enable_audio = enable; }
    // A silent AAC track is added to streams without audio.
    void enableMuteAudio(bool enable) { _add_mute_audio = enable; }
    // Drives the time-outs when no frames arrive; call it now and then.
    void checkTrackReady();

protected:
    virtual bool onTrackReady(const Track::Ptr &track) = 0;
    virtual void onAllTrackReady() = 0;
    virtual bool onTrackFrame(const Frame::Ptr &frame) = 0;
    virtual void onResetTracks() {}
    // The group of pictures in progress lost frames (inputLoss with a video track).
    virtual void onLoss() {}

private:
    // A frame out of a track: dropped while video waits for a key frame after a loss.
    bool onTrackOutput(const Frame::Ptr &frame);
    bool deliver(const Frame::Ptr &frame);
    void emitAllTrackReady();
    void addMuteAudio();

    // changed by the owning thread under the lock; getTracks copies it under the lock
    mutable std::mutex _tracks_mtx;
    std::map<TrackType, Track::Ptr> _tracks;
    bool _enable_audio = true;
    bool _add_mute_audio = false;
    bool _completed = false;
    bool _all_track_ready = false;
    bool _video_wait_key = false;
    toolkit::Ticker _ticker;
    std::deque<Frame::Ptr> _cache;
    std::shared_ptr<class MuteAudioMaker> _mute_audio;
};

} // namespace mediakit
