/*
 * Turns wall time into a media position and media stamps into output stamps. Each change of
 * position, speed or pause first folds the time played so far into the output base.
 */
#include "media/PlayClock.h"

#include <chrono>
#include <cmath>

int64_t PlayClock::steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double PlayClock::played() const { return _paused ? 0.0 : static_cast<double>(_now() - _wall); }

int64_t PlayClock::position() const { return _base + static_cast<int64_t>(std::floor(played() * _speed)); }

void PlayClock::restart() {
    _out_base += played();
    _wall = _now();
}

void PlayClock::rebase(int64_t stamp) {
    if (!_started) {
        _started = true;
        _out_base = static_cast<double>(stamp);
        _wall = _now();
    } else {
        restart();
    }
    _base = stamp;
}

void PlayClock::set_speed(double speed) {
    // Read first, while the old wall base, speed and pause state still apply: 1000 ms at speed 2
    // from base 0 gives 2000, and restart() then adds 1000 to the output base.
    const int64_t at = position();
    restart();
    _base = at;
    _speed = speed;
}

void PlayClock::set_paused(bool paused) {
    const int64_t at = position();
    restart();
    _base = at;
    _paused = paused;
}

int64_t PlayClock::out_stamp(int64_t stamp) const {
    return static_cast<int64_t>(std::llround(_out_base + static_cast<double>(stamp - _base) / _speed));
}
