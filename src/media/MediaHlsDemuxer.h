#pragma once
// The frame pacer of a replay: frames of the TS decoder wait in a queue and go to the replay source
// when the play clock reaches their stamp. The clock runs at a speed (clamped by two flags), can be
// paused, and is rebased when the stamps jump; a full queue blocks the thread that feeds it. Frames
// are dropped up to the first video key frame (after the start and after every jump), and trimmed to
// the requested range in the first and last segment. Released frames carry the stamps of the play
// clock (PlayClock), or their own in a download; per track these never go back, and frames already
// due when the speed changes or a pause begins keep the mapping they fell due under. Several ADTS
// frames under one stamp are queued one by one, each with its own stamp. Tasks of the player (end, shutdown) run when the
// frames queued before them have gone, also while paused.
//
// The start: the tracks the decoder announces are configured from the first frames (parameter sets,
// audio configuration) and only then handed to the replay source, which so registers before any
// frame; frames wait in the queue until startRelease, which the owner calls once its sender reads
// the source, so the first frames are not lost to a sender that is still starting.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gflags/gflags.h>

#include "media/PlayClock.h"
#include "mediakit/Common/MediaSink.h"
#include "toolkit/Poller/EventPoller.h"

DECLARE_double(max_cascade_push_speed);
DECLARE_double(min_cascade_push_speed);
DECLARE_int32(gbs_pusher_cache_buffer_ms);
DECLARE_bool(abandon_frames_whitout_interval);

// True when the frame holds a key NAL unit of its own codec: H.264 IDR, SPS or PPS; H.265 IRAP
// (16 to 21), VPS, SPS or PPS. Audio never does.
bool hasKeyNal(const mediakit::Frame& frame);

class MediaHlsDemuxer : public mediakit::MediaSinkInterface,
                        public mediakit::TrackSource,
                        public std::enable_shared_from_this<MediaHlsDemuxer> {
public:
    using Ptr = std::shared_ptr<MediaHlsDemuxer>;
    // Stamps above this apart (ms) count as a jump.
    static constexpr int64_t kJumpMs = 15000;

    // muxer: the replay source; url: how trace lines name it; keep_stamps: released frames keep
    // their own stamps (downloads).
    MediaHlsDemuxer(std::string stream_id, std::shared_ptr<mediakit::MediaSinkInterface> muxer,
                    std::shared_ptr<mediakit::TrackSource> tracks, std::string url, bool keep_stamps = false,
                    PlayClock::Now now = PlayClock::steady_ms);
    ~MediaHlsDemuxer() override;

    // Starts the release timer on an event poller (the caller's own when it is one): it wakes when
    // the next frame is due, at least every 50 ms.
    void start();
    // Frames are released from now on, beginning with the first one queued.
    void startRelease();
    // Milliseconds of stamps after the first key frame within which every track must be configured;
    // a track still without its configuration then is left out.
    static constexpr int64_t kTrackWindowMs = 2000;

    bool inputFrame(const mediakit::Frame::Ptr& frame) override;
    // Drops the queued frames; queued tasks stay.
    void flush() override;
    bool addTrack(const mediakit::Track::Ptr& track) override;
    void addTrackCompleted() override;
    void resetTracks() override;
    std::vector<mediakit::Track::Ptr> getTracks(bool ready = true) const override;

    bool pause(bool pause);
    // Clamped to [min_cascade_push_speed, max_cascade_push_speed]; a change also resumes. False,
    // changing nothing, for a speed that is not playable.
    bool speed(float speed);
    bool seekTo(int64_t stamp);
    // Runs task once the frames queued before it have been released.
    void pushTask(std::function<void()> task);
    // The segment now being fed: offsets in seconds from its first frame, 0 or less for none.
    void setSegment(int start_offset, int stop_offset, const std::string& url);
    // A blocked or later inputFrame returns at once.
    void stop();

    // One release: every queued entry the clock has reached, in order. Run by the timer; returns
    // the milliseconds until the next frame is due (1 to 50).
    uint64_t tick();
    static constexpr int64_t kTickMs = 50;
    // Frames waiting, and the stamp span they cover (ms).
    size_t queuedFrames() const;
    int64_t queuedSpan() const;
    float currentSpeed() const;
    bool paused() const;

private:
    struct Entry {
        int64_t stamp;
        mediakit::Frame::Ptr frame;  // null for a task
        std::function<void()> task;
        bool restamped = false;  // the frame carries its output stamps
    };
    // Under _mutex.
    void dropFrames();
    // Gives the frame its output stamps by the clock's mapping now; per track they never go back.
    // Under _mutex.
    void restamp(Entry& entry);
    // Before the clock's mapping changes: the frames already due keep the mapping they fell due
    // under. Under _mutex.
    void restampDue();
    // Configures the announced tracks from the frame; hands them to the source once all are ready
    // (or the window has passed). Under _mutex.
    void configureTracks(const mediakit::Frame::Ptr& frame);
    int64_t spanLocked() const;

    const std::string _stream_id;
    const std::string _url_text;
    const bool _keep_stamps;
    std::shared_ptr<mediakit::MediaSinkInterface> _muxer;
    std::shared_ptr<mediakit::TrackSource> _tracks;
    toolkit::EventPoller::DelayTask::Ptr _timer;
    std::atomic<bool> _stopped{false};
    std::atomic<bool> _releasing{false};

    mutable std::mutex _mutex;  // everything below
    PlayClock _clock;
    std::deque<Entry> _queue;
    size_t _frames = 0;
    bool _wait_key = true;
    int64_t _last_dts = 0;
    std::string _segment_url;
    int64_t _first_offset = -1;
    int _start_offset = -1;
    int _stop_offset = -1;
    std::vector<mediakit::Track::Ptr> _tracks_waiting;  // announced, not yet handed on
    bool _tracks_completed = false;
    bool _tracks_handed = false;
    int64_t _first_key_dts = -1;
    int64_t _last_out[2] = {0, 0};  // output dts last given, video and audio
};
