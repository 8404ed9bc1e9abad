#pragma once
// The clock a replay releases its frames by, and the stamps the released frames carry.
//
// The position is a media stamp (ms) that advances speed times as fast as the wall clock and stands
// still while paused; rebasing sets it. The output stamp of a frame maps its media stamp onto the
// time the replay has played so far: out = out_base + (stamp - base) / speed, where both bases move
// on every rebase, speed change and pause, so output stamps run on without a jump or a gap.

#include <cmath>
#include <cstdint>
#include <functional>

class PlayClock {
public:
    // Monotonic milliseconds.
    using Now = std::function<int64_t()>;
    static int64_t steady_ms();

    explicit PlayClock(Now now = steady_ms) : _now(std::move(now)), _wall(_now()) {}

    // A speed the clock can run at: finite and above 0.
    static bool playable(double speed) { return std::isfinite(speed) && speed > 0; }

    int64_t position() const;
    // Sets the position to stamp; the output stamps go on from where they are.
    void rebase(int64_t stamp);
    // Keeps the position and the output stamps continuous.
    void set_speed(double speed);
    void set_paused(bool paused);
    double speed() const { return _speed; }
    bool paused() const { return _paused; }
    // Output stamp of a media stamp, continuous across rebases, speed changes and pauses.
    int64_t out_stamp(int64_t stamp) const;

private:
    // Wall milliseconds played since the last rebase (none while paused).
    double played() const;
    void restart();

    Now _now;
    int64_t _wall;          // wall clock at the last rebase
    int64_t _base = 0;      // position at the last rebase
    double _out_base = 0;   // output stamp at the last rebase
    bool _started = false;  // the first rebase sets the output stamps to the media stamps
    double _speed = 1.0;
    bool _paused = false;
};
