#pragma once
#include <chrono>
#include <cstdint>

namespace toolkit {

// Milliseconds of the steady clock (for intervals) and of the system clock (for time stamps).
inline uint64_t getCurrentMillisecond(bool system_time = false) {
    using namespace std::chrono;
    if (system_time) {
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline uint64_t getCurrentMicrosecond() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Millisecond stopwatch, started at construction.
class Ticker {
public:
    Ticker() : _created(getCurrentMillisecond()), _begin(_created) {}

    // Milliseconds since construction or the last resetTime().
    uint64_t elapsedTime() const { return getCurrentMillisecond() - _begin; }
    // Milliseconds since construction.
    uint64_t createdTime() const { return createdTime(getCurrentMillisecond()); }
    // The same at a clock reading of the caller's (0 for one taken before construction).
    uint64_t createdTime(uint64_t now_ms) const { return now_ms > _created ? now_ms - _created : 0; }
    void resetTime() { _begin = getCurrentMillisecond(); }

private:
    uint64_t _created;
    uint64_t _begin;
};

} // namespace toolkit
