#pragma once

#include <memory>
#include <thread>

#include "common/SStatus.h"
#include "common/Singleton.h"

// A periodic callback driven by the TimerManager's thread.
class TimerBase {
public:
    TimerBase();
    // Adds an entry calling on_timer() at least interval_ms after the end of the previous call.
    void register_this(int interval_ms);
    // Removes this timer's entries and waits until a callback still running has returned; after it
    // on_timer() is not called again. Not to be called from on_timer().
    void unregister_this();
    virtual void on_timer() = 0;

protected:
    ~TimerBase() = default;
};

// One thread scans every registered timer each 100 ms and starts due callbacks as background tasks.
class TimerManager : public SingleT<TimerManager> {
public:
    struct State;

    TimerManager();
    ~TimerManager() override;

    SStatus init();
    // Empties the timer list, stops the thread and waits (bounded) for callbacks still running.
    SStatus release();

private:
    void _timer_proc();

    std::shared_ptr<std::thread> _thread;
    std::shared_ptr<State> _state;
};
