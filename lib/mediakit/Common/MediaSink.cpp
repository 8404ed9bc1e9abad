/*
 * Collects a stream's tracks, holds back their frames until the decoder settings are known, then
 * passes both on to the derived class. A frame enters through inputFrame, goes through its track
 * and comes back by the track's delegate to onTrackOutput and deliver, which caches or forwards
 * it. checkTrackReady decides when the switch from caching to forwarding happens, and one ticker
 * times both of its waits in turn.
 */
#include "mediakit/Common/MediaSink.h"

#include "mediakit/Common/MuteAudioMaker.h"
#include "mediakit/Common/config.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

using namespace toolkit;

namespace mediakit {

namespace {
// frames kept while tracks are not ready yet
constexpr size_t kMaxCachedFrames = 1024;
} // namespace

MediaSink::MediaSink() {
    registerDefaultConfig();
}

bool MediaSink::addTrack(const Track::Ptr &track) {
    if (!track || _all_track_ready) {
        return false;
    }
    auto type = track->getTrackType();
    if ((type == TrackAudio && !_enable_audio) || (type != TrackVideo && type != TrackAudio) || _tracks.count(type)) {
        return false;
    }
    if (_tracks.empty()) {
        _ticker.resetTime();
    }
    // The delegate holds a bare this, so the track must not be fed once the sink is gone.
    track->addDelegate([this](const Frame::Ptr &frame) { return onTrackOutput(frame); });
    {
        std::lock_guard<std::mutex> lck(_tracks_mtx);
        _tracks[type] = track;
    }
    checkTrackReady();
    return true;
}

void MediaSink::addTrackCompleted() {
    if (!_completed) {
        _completed = true;
        _ticker.resetTime();
    }
    checkTrackReady();
}

void MediaSink::resetTracks() {
    // Flushed before the map is cleared: frames the tracks still hold go out if the stream is
    // ready, otherwise they land in the cache and are cleared with it.
    for (auto &kv : _tracks) {
        kv.second->flush();
    }
    {
        std::lock_guard<std::mutex> lck(_tracks_mtx);
        _tracks.clear();
    }
    _cache.clear();
    _mute_audio.reset();
    _completed = false;
    _all_track_ready = false;
    _video_wait_key = false;
    onResetTracks();
}

bool MediaSink::inputFrame(const Frame::Ptr &frame) {
    auto it = _tracks.find(frame->getTrackType());
    if (it == _tracks.end()) {
        return false;
    }
    bool ret = it->second->inputFrame(frame);
    if (!_all_track_ready) {
        // This frame may have completed its track; it is in the cache by now and goes out with the
        // rest.
        checkTrackReady();
    }
    return ret;
}

void MediaSink::flush() {
    for (auto &kv : _tracks) {
        kv.second->flush();
    }
}

void MediaSink::inputLoss() {
    // Must come before _video_wait_key is set, or the intact video frames still held in the track
    // would be dropped too.
    flush();
    if (!_tracks.count(TrackVideo)) {
        return;  // audio frames stand alone
    }
    _video_wait_key = true;
    onLoss();
}

bool MediaSink::onTrackOutput(const Frame::Ptr &frame) {
    if (_video_wait_key && frame->getTrackType() == TrackVideo) {
        if (!frame->keyFrame()) {
            return false;
        }
        _video_wait_key = false;
    }
    return deliver(frame);
}

bool MediaSink::deliver(const Frame::Ptr &frame) {
    if (_all_track_ready) {
        bool ret = onTrackFrame(frame);
        if (_mute_audio && frame->getTrackType() == TrackVideo) {
            _mute_audio->inputFrame(frame);
        }
        return ret;
    }
    _cache.push_back(Frame::getCacheAbleFrame(frame));
    while (_cache.size() > kMaxCachedFrames) {
        _cache.pop_front();
    }
    return true;
}

void MediaSink::checkTrackReady() {
    if (_all_track_ready || _tracks.empty()) {
        return;
    }
    // Two tracks are the most there can be, one of each type, so the second ends this wait early.
    if (!_completed && _tracks.size() < 2) {
        auto wait_add = mINI::Instance().get(General::kWaitAddTrackMS).as<uint64_t>();
        if (_ticker.elapsedTime() < wait_add) {
            return;
        }
        _completed = true;
        _ticker.resetTime();
    }
    size_t ready = 0;
    for (auto &kv : _tracks) {
        ready += kv.second->ready() ? 1 : 0;
    }
    if (ready < _tracks.size()) {
        auto wait_ready = mINI::Instance().get(General::kWaitTrackReadyMS).as<uint64_t>();
        // With no track ready the wait has no limit. With video ready and audio not, audio is
        // dropped once wait_ready has passed and the stream goes on with video alone.
        if (!ready || _ticker.elapsedTime() < wait_ready) {
            return;
        }
        for (auto it = _tracks.begin(); it != _tracks.end();) {
            if (!it->second->ready()) {
                WarnL << "track not ready in time, dropped: " << it->second->getCodecName();
                std::lock_guard<std::mutex> lck(_tracks_mtx);
                it = _tracks.erase(it);
            } else {
                ++it;
            }
        }
    }
    emitAllTrackReady();
}

void MediaSink::emitAllTrackReady() {
    if (_add_mute_audio && !_tracks.count(TrackAudio) && _enable_audio) {
        addMuteAudio();
    }
    for (auto &kv : _tracks) {
        onTrackReady(kv.second);
    }
    // Set before the cached frames are replayed, since deliver would otherwise put them back into
    // the cache.
    _all_track_ready = true;
    onAllTrackReady();
    auto cache = std::move(_cache);
    _cache.clear();
    for (auto &frame : cache) {
        // Frames of a track dropped as not ready may still be in the cache.
        if (_tracks.count(frame->getTrackType())) {
            deliver(frame);
        }
    }
}

void MediaSink::addMuteAudio() {
    auto maker = std::make_shared<MuteAudioMaker>();
    if (!maker->getTrack()) {
        return;
    }
    auto track = maker->getTrack();
    // Goes straight to onTrackFrame: silence is made from video frames already delivered, so it
    // needs neither the cache nor the wait for a key frame.
    track->addDelegate([this](const Frame::Ptr &frame) { return _all_track_ready ? onTrackFrame(frame) : false; });
    {
        std::lock_guard<std::mutex> lck(_tracks_mtx);
        _tracks[TrackAudio] = track;
    }
    _mute_audio = std::move(maker);
}

std::vector<Track::Ptr> MediaSink::getTracks(bool ready) const {
    std::vector<Track::Ptr> out;
    forEachTrack(ready, [&out](const Track::Ptr &track) { out.push_back(track); });
    return out;
}

void MediaSink::forEachTrack(bool ready, const TrackVisitor &visit) const {
    std::lock_guard<std::mutex> lck(_tracks_mtx);
    for (auto &kv : _tracks) {
        if (!ready || kv.second->ready()) visit(kv.second);
    }
}

} // namespace mediakit
