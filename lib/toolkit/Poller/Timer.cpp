#include "toolkit/Poller/Timer.h"
#include "toolkit/Poller/TaskExecutor.h"

namespace toolkit {

Timer::Timer(float second, std::function<bool()> cb, const EventPoller::Ptr &poller) : _poller(poller) {
    if (!_poller) {
        _poller = EventPollerPool::Instance().getPoller();
    }
    uint64_t period_ms = uint64_t(second * 1000);
    _task = _poller->doDelayTask(period_ms, [cb = std::move(cb), period_ms]() -> uint64_t {
        // A period of 0 still yields to other work between ticks.
        return cb() ? std::max<uint64_t>(period_ms, 1) : 0;
    });
}

Timer::~Timer() {
    _task->cancel();
}

} // namespace toolkit
