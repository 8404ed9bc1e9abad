#pragma once
#include <functional>
#include <memory>
#include "toolkit/Poller/EventPoller.h"

namespace toolkit {

// Calls cb on poller every `second` seconds while it returns true; the first call is one period
// after construction. Destroying the timer stops it: from another thread a tick already dispatched
// may still finish, so callbacks should hold only weak references to their owner.
class Timer {
public:
    using Ptr = std::shared_ptr<Timer>;
    // A null poller takes one from EventPollerPool.
    Timer(float second, std::function<bool()> cb, const EventPoller::Ptr &poller);
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    const EventPoller::Ptr &getPoller() const { return _poller; }

private:
    EventPoller::Ptr _poller;
    DelayTask::Ptr _task;
};

} // namespace toolkit
