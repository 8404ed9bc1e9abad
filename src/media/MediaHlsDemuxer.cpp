/*
 * Buffers demuxed frames and releases them to a muxer at the pace of a play clock that can be
 * paused or run faster or slower. The reading thread calls inputFrame, which filters frames, hands
 * over the tracks, queues the frame and blocks while the queue spans too much time. A poller timer
 * runs tick, which takes what is due, gives it stamps of the play clock and passes it on. One
 * mutex guards queue, clock and track state; released frames and queued tasks run outside it.
 * Frames stay queued until startRelease is called.
 */
#include "media/MediaHlsDemuxer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "log/KyLog_Utiles.h"
#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/Annexb.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/logger.h"

DEFINE_double(max_cascade_push_speed, 16.0, "max cascade push speed 16/1");
DEFINE_double(min_cascade_push_speed, 0.0625, "min cascade push speed 1/16");
// Measured in stamp time and multiplied by the speed when that is above 1: at speed 4 the default
// lets 60000 ms of frames queue up.
DEFINE_int32(gbs_pusher_cache_buffer_ms, 15000, "gbs pusher cache buffer ms");
// When false, the start and stop offsets given to setSegment have no effect.
DEFINE_bool(abandon_frames_whitout_interval, true, "abandon frames of ts file without interval");

namespace {

// A released frame with the stamps of the play clock; the bytes stay those of the original.
class RestampedFrame : public mediakit::Frame {
public:
    RestampedFrame(mediakit::Frame::Ptr frame, uint64_t dts, uint64_t pts)
        : _frame(std::move(frame)), _dts(dts), _pts(pts) {}
    mediakit::CodecId getCodecId() const override { return _frame->getCodecId(); }
    uint64_t dts() const override { return _dts; }
    uint64_t pts() const override { return _pts; }
    char* data() const override { return _frame->data(); }
    size_t size() const override { return _frame->size(); }
    size_t prefixSize() const override { return _frame->prefixSize(); }
    bool keyFrame() const override { return _frame->keyFrame(); }
    bool configFrame() const override { return _frame->configFrame(); }
    // The wrapper shares ownership of the original, which inputFrame made cacheable before
    // queueing it, so it may be kept after the call.
    bool cacheAble() const override { return true; }
    bool dropAble() const override { return _frame->dropAble(); }
    const mediakit::NalIndex* nalIndex() const override { return _frame->nalIndex(); }

private:
    mediakit::Frame::Ptr _frame;
    uint64_t _dts;
    uint64_t _pts;
};

}  // namespace

// Parameter sets count as key too, so a frame that carries only those ends a wait for a key frame.
// Other codecs give false.
bool hasKeyNal(const mediakit::Frame& frame) {
    const mediakit::CodecId codec = frame.getCodecId();
    if (codec != mediakit::CodecH264 && codec != mediakit::CodecH265) {
        return false;
    }
    bool key = false;
    mediakit::forEachNal(frame, [&](const char* nal, size_t size, size_t prefix) {
        // The walk can't be ended early, so the NALs after a hit are skipped; one with nothing
        // behind its start code has no header byte to read.
        if (key || size <= prefix) {
            return;
        }
        const auto header = static_cast<uint8_t>(nal[prefix]);
        if (codec == mediakit::CodecH264) {
            // The type is the low five bits: 0x67 gives 7, a sequence parameter set; 5 is an IDR
            // slice and 8 a picture parameter set.
            const int type = header & 0x1f;
            key = type == 5 || type == 7 || type == 8;
        } else {
            // H.265 keeps the type in bits 1 to 6: 0x40 gives 32, a video parameter set. 16 to 21
            // are the random access pictures, 32 to 34 the parameter sets.
            const int type = (header >> 1) & 0x3f;
            key = (type >= 16 && type <= 21) || (type >= 32 && type <= 34);
        }
    });
    return key;
}

MediaHlsDemuxer::MediaHlsDemuxer(std::string stream_id, std::shared_ptr<mediakit::MediaSinkInterface> muxer,
                                 std::shared_ptr<mediakit::TrackSource> tracks, std::string url, bool keep_stamps,
                                 PlayClock::Now now)
    : _stream_id(std::move(stream_id)),
      _url_text(std::move(url)),
      _keep_stamps(keep_stamps),
      _muxer(std::move(muxer)),
      _tracks(std::move(tracks)),
      _clock(std::move(now)) {}

MediaHlsDemuxer::~MediaHlsDemuxer() {
    if (_timer) {
        _timer->cancel();
    }
}

// Needs an object already owned by a shared_ptr, so it can't be called from the constructor. The
// timer holds only a weak reference and doesn't keep the demuxer alive; tick's result is the delay
// to its next run.
void MediaHlsDemuxer::start() {
    auto poller = toolkit::EventPollerPool::Instance().getPoller(true);
    _timer =
        poller->doDelayTask(kTickMs, toolkit::ifAlive(weak_from_this(), [](const auto& self) { return self->tick(); }));
}

// Blocks while the buffer is full, so it must not be called on the poller thread that runs tick:
// nothing would drain the queue. Frames that are discarded also return true.
bool MediaHlsDemuxer::inputFrame(const mediakit::Frame::Ptr& frame) {
    if (frame->getCodecId() == mediakit::CodecAAC && !_keep_stamps) {
        // Several ADTS frames under one stamp: each gets its own, so each is paced and rescaled
        // (split later, they would keep their spacing at every speed and overlap the next ones).
        const char* p = frame->data();
        size_t left = frame->size();
        const size_t first = mediakit::adtsFrameLength(p, left);
        // A single ADTS frame falls through to the normal path, which also ends the recursion for
        // the pieces made below.
        if (first != 0 && first < left) {
            mediakit::AacConfig config;
            mediakit::parseAacConfig(mediakit::aacConfigFromAdts(p, left), config);
            for (uint64_t n = 0; size_t len = mediakit::adtsFrameLength(p, left); ++n) {
                // An AAC frame holds 1024 samples. Counting from n keeps rounding from adding up:
                // at 48000 Hz the offsets are 0, 21, 42 and 64 ms, where adding 21 each time would
                // reach 63. An unknown rate leaves the stamps equal.
                const uint64_t offset = config.sample_rate ? n * 1024 * 1000 / uint64_t(config.sample_rate) : 0;
                inputFrame(mediakit::FrameImp::create(mediakit::CodecAAC, std::string(p, len), frame->dts() + offset,
                                                      frame->pts() + offset, 0));
                p += len;
                left -= len;
            }
            return true;
        }
    }
    const auto d = static_cast<int64_t>(frame->dts());
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // 0 means that no frame came before. A jump either way makes the queued frames useless for
        // pacing, so they are dropped, and decoding has to start again at a key frame.
        if (_last_dts != 0 && std::llabs(d - _last_dts) > kJumpMs) {
            _wait_key = true;
            dropFrames();
            KYLOG_DEBUG << "[倍速测试] 时间戳跳动，重置时间戳";
            if (_releasing) {
                _clock.rebase(d);
            }
        }
        const int64_t previous = _last_dts;
        // Updated before the filters below, so discarded frames still count as predecessors.
        // Otherwise a long skipped start would look like a jump at the first frame kept.
        _last_dts = d;
        if (FLAGS_abandon_frames_whitout_interval) {
            KYLOG_DEBUG << "url:" << _segment_url << " [当前帧] frame_dts: " << d << ", last_dts: " << previous;
            if (_first_offset < 1) {
                _first_offset = d;
                KYLOG_DEBUG << "url:" << _segment_url << " [第一帧记录时间] first_offset:" << _first_offset;
            }
            // Offsets are seconds from the segment's first stamp: with a first stamp of 5000 and a
            // start of 10, frames before 15000 are discarded. 0 or less sets no limit.
            if (_start_offset > 0 && d < _first_offset + int64_t(_start_offset) * 1000) {
                KYLOG_DEBUG << "url:" << _segment_url << " [早于开始时间的帧，抛弃] frame_dts:" << d
                            << " _first_offset:" << _first_offset << " _start_offset:" << _start_offset;
                return true;
            }
            // The limit itself is kept: with a first stamp of 5000 and a stop of 20, a frame at
            // 25000 passes and one at 25001 doesn't.
            if (_stop_offset > 0 && d > _first_offset + int64_t(_stop_offset) * 1000) {
                KYLOG_DEBUG << "url:" << _segment_url << " [晚于结束时间的帧，抛弃] frame_dts:" << d
                            << " _first_offset:" << _first_offset << " _stop_offset:" << _stop_offset;
                return true;
            }
        }
        if (_wait_key) {
            // Audio is discarded as well during the wait, so output resumes with a picture that
            // can be decoded.
            if (frame->getTrackType() != mediakit::TrackVideo || !hasKeyNal(*frame)) {
                return true;
            }
            _wait_key = false;
        }
        if (!_tracks_handed) {
            configureTracks(frame);
        }
        // With no frames queued, the clock has run on without data. Restarting it at this stamp
        // keeps the coming frames paced instead of letting them all count as late.
        if (_frames == 0 && _releasing) {
            _clock.rebase(d);
        }
        // The caller may reuse its buffer after this call, so the queue needs a frame that owns
        // its bytes.
        _queue.push_back({d, mediakit::Frame::getCacheAbleFrame(frame), nullptr});
        ++_frames;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Slow playback doesn't shrink the buffer, as speeds below 1 count as 1. The new frame
            // is already queued, so the span may pass the bound by that frame. During a pause a
            // full buffer waits until play resumes or stop is called.
            const double bound = std::max(_clock.speed(), 1.0) * FLAGS_gbs_pusher_cache_buffer_ms;
            if (_stopped || static_cast<double>(spanLocked()) <= bound) {
                break;
            }
        }
        // Sleeps without the mutex, so tick can drain the queue and stop or a new speed is
        // noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The caller holds the mutex. Runs for each accepted frame until the tracks are handed over, which
// happens when the list is complete and each track is configured, or when the time window has
// passed.
void MediaHlsDemuxer::configureTracks(const mediakit::Frame::Ptr& frame) {
    if (_first_key_dts < 0) {
        _first_key_dts = static_cast<int64_t>(frame->dts());
    }
    for (auto& track : _tracks_waiting) {
        if (!track->ready() && track->getTrackType() == frame->getTrackType()) {
            track->inputFrame(frame);  // parameter sets, audio configuration
        }
    }
    bool all_ready = _tracks_completed;
    for (auto& track : _tracks_waiting) {
        all_ready = all_ready && track->ready();
    }
    // The window is counted in stamps from the first frame seen here. It keeps one track that
    // never gets its configuration from holding up the others.
    if (!all_ready && static_cast<int64_t>(frame->dts()) - _first_key_dts < kTrackWindowMs) {
        return;
    }
    _tracks_handed = true;
    for (auto& track : _tracks_waiting) {
        if (track->ready()) {
            _muxer->addTrack(track);
        } else {
            KYLOG_WARN << _url_text << " track without configuration left out: " << track->getCodecName();
        }
    }
    _tracks_waiting.clear();
    _muxer->addTrackCompleted();
}

void MediaHlsDemuxer::startRelease() {
    std::lock_guard<std::mutex> lock(_mutex);
    // A repeated call must not move the clock, or playback would be set back to the oldest queued
    // frame.
    if (_releasing.exchange(true)) {
        return;
    }
    for (const auto& entry : _queue) {
        // Tasks are passed over because their stamp is only borrowed and may be 0. If no frame is
        // queued, inputFrame sets the clock when the first one arrives.
        if (entry.frame) {
            _clock.rebase(entry.stamp);
            break;
        }
    }
}

void MediaHlsDemuxer::flush() {
    std::lock_guard<std::mutex> lock(_mutex);
    dropFrames();
}

// The caller holds the mutex. Tasks stay in the queue and still run in their order; the zero count
// makes the next accepted frame restart a releasing clock.
void MediaHlsDemuxer::dropFrames() {
    _queue.erase(std::remove_if(_queue.begin(), _queue.end(), [](const Entry& e) { return e.frame != nullptr; }),
                 _queue.end());
    _frames = 0;
}

// The caller holds the mutex. Frames at 1000, 1040 and 5000 span 4000; one frame or none gives 0.
int64_t MediaHlsDemuxer::spanLocked() const {
    int64_t first = 0, last = 0;
    bool any = false;
    for (const auto& e : _queue) {
        if (!e.frame) continue;
        if (!any) first = e.stamp;
        last = e.stamp;
        any = true;
    }
    return any ? last - first : 0;
}

bool MediaHlsDemuxer::addTrack(const mediakit::Track::Ptr& track) {
    std::lock_guard<std::mutex> lock(_mutex);
    // After the handover a late track goes straight to the muxer. Before it, true means only that
    // the track was kept, not that the muxer accepted it.
    if (_tracks_handed) {
        return _muxer->addTrack(track);
    }
    _tracks_waiting.push_back(track);
    return true;
}

void MediaHlsDemuxer::addTrackCompleted() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_tracks_handed) {
        _muxer->addTrackCompleted();
    } else {
        _tracks_completed = true;
    }
}

void MediaHlsDemuxer::resetTracks() {
    std::lock_guard<std::mutex> lock(_mutex);
    _tracks_waiting.clear();
    _tracks_completed = false;
    _tracks_handed = false;
    // Negative means not set: the next accepted frame opens a new waiting window. Frames already
    // queued are left alone.
    _first_key_dts = -1;
    _muxer->resetTracks();
}

std::vector<mediakit::Track::Ptr> MediaHlsDemuxer::getTracks(bool ready) const { return _tracks->getTracks(ready); }

bool MediaHlsDemuxer::pause(bool pause) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (pause == _clock.paused()) {
        return true;
    }
    // Frames that are due but not yet fetched by tick get their stamps from the clock as it was
    // when they fell due, so this must come before the change.
    restampDue();
    _clock.set_paused(pause);
    InfoL << _url_text << ",pause:" << (pause ? 1 : 0);
    return true;
}

// A speed the clock can't play is refused with false; others are forced into the flags' range, so
// with the defaults 32 becomes 16 and still returns true.
bool MediaHlsDemuxer::speed(float speed) {
    if (!PlayClock::playable(speed)) {
        return false;
    }
    float x = speed;
    if (FLAGS_min_cascade_push_speed > x) {
        x = static_cast<float>(FLAGS_min_cascade_push_speed);
    }
    if (x > FLAGS_max_cascade_push_speed) {
        x = static_cast<float>(FLAGS_max_cascade_push_speed);
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Compares with a tolerance because a float is matched against a double. A request for the
        // current speed ends here, before the pause below is lifted.
        if (_clock.speed() > x - 0.000001 && _clock.speed() < x + 0.000001) {
            return true;
        }
    }
    // pause takes the mutex itself and std::mutex isn't recursive, so the lock above has to be
    // gone by now.
    pause(false);
    std::lock_guard<std::mutex> lock(_mutex);
    // pause returns early when playback wasn't paused, so due frames may still lack stamps of the
    // old speed.
    restampDue();
    _clock.set_speed(x);
    InfoL << _url_text << ",speed:" << x;
    return true;
}

bool MediaHlsDemuxer::seekTo(int64_t stamp) {
    pause(false);
    InfoL << _url_text << ",stamp:" << stamp;
    return true;
}

void MediaHlsDemuxer::pushTask(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The task takes its place behind what is queued now and runs on the poller once the frames
    // before it are released. If it is at the front, it runs even while paused or before release
    // starts.
    _queue.push_back({_queue.empty() ? 0 : _queue.back().stamp, nullptr, std::move(task)});
}

void MediaHlsDemuxer::setSegment(int start_offset, int stop_offset, const std::string& url) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Makes the next frame fed in the base for both offsets, so call this before the first frame
    // of the segment. Queued frames aren't filtered again.
    _first_offset = -1;
    _start_offset = start_offset;
    _stop_offset = stop_offset;
    _segment_url = url;
}

// Only ends the wait in inputFrame; the timer goes on and queued frames are still released.
void MediaHlsDemuxer::stop() { _stopped = true; }

uint64_t MediaHlsDemuxer::tick() {
    const bool releasing = _releasing;
    int64_t next_ms = kTickMs;
    // Due entries are moved out so that the muxer and the tasks run without the mutex. A task can
    // then call pushTask or speed without a deadlock.
    std::vector<Entry> due;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        while (!_queue.empty()) {
            Entry& front = _queue.front();
            // Stops at the first frame that can't go yet, so nothing behind it, task or frame,
            // overtakes it.
            if (front.frame && (!releasing || _clock.paused() || front.stamp > _clock.position())) {
                if (releasing && !_clock.paused()) {
                    // wake when this frame is due
                    next_ms = static_cast<int64_t>((front.stamp - _clock.position()) / _clock.speed()) + 1;
                }
                break;
            }
            if (front.frame) {
                --_frames;
                restamp(front);
            }
            due.push_back(std::move(front));
            _queue.pop_front();
        }
    }
    for (auto& entry : due) {
        if (entry.frame) {
            _muxer->inputFrame(entry.frame);
        } else if (entry.task) {
            entry.task();
        }
    }
    // At least 1, because a delay of 0 would end the timer; at most one tick, so new frames and
    // changes of speed are noticed in time.
    return static_cast<uint64_t>(std::clamp<int64_t>(next_ms, 1, kTickMs));
}

void MediaHlsDemuxer::restamp(Entry& entry) {
    // A frame stamped before a change of speed or pause must not be stamped again by the new
    // clock.
    if (_keep_stamps || entry.restamped) {
        return;
    }
    const mediakit::Frame::Ptr frame = entry.frame;
    int64_t dts = _clock.out_stamp(entry.stamp);
    // The gap between decoding and display shrinks with speed: stamp 1000 and pts 1080 at speed 2
    // with an output dts of 500 give a pts of 540.
    int64_t pts = dts + static_cast<int64_t>((static_cast<int64_t>(frame->pts()) - entry.stamp) / _clock.speed());
    int64_t& last = _last_out[frame->getTrackType() == mediakit::TrackVideo ? 0 : 1];
    // Keeps dts from going backwards within video and within the rest. Both stamps shift together:
    // after 500, a dts of 480 with pts 520 becomes 500 with 540.
    if (dts < last) {
        // a frame that came after its time
        pts += last - dts;
        dts = last;
    }
    last = dts;
    // Stamps are unsigned in the frame, so a negative one is raised to 0 instead of wrapping round
    // to a huge value.
    entry.frame = std::make_shared<RestampedFrame>(frame, static_cast<uint64_t>(std::max<int64_t>(dts, 0)),
                                                   static_cast<uint64_t>(std::max<int64_t>(pts, 0)));
    entry.restamped = true;
}

// The caller holds the mutex and is about to change the clock. The frames stay queued under their
// original stamp; only the output stamps are fixed. Before release starts, the clock isn't tied to
// the queue and nothing is due.
void MediaHlsDemuxer::restampDue() {
    if (!_releasing) {
        return;
    }
    const int64_t position = _clock.position();
    for (auto& entry : _queue) {
        // The same test as in tick, so this covers just the frames that tick would have taken now.
        if (entry.frame && entry.stamp > position) {
            break;
        }
        if (entry.frame) {
            restamp(entry);
        }
    }
}

size_t MediaHlsDemuxer::queuedFrames() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // Queued tasks aren't counted.
    return _frames;
}

int64_t MediaHlsDemuxer::queuedSpan() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return spanLocked();
}

float MediaHlsDemuxer::currentSpeed() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<float>(_clock.speed());
}

bool MediaHlsDemuxer::paused() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _clock.paused();
}
