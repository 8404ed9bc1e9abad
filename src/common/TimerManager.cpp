/*
 * Runs periodic callbacks from one scanning thread, each call as its own background task. Timers
 * live in a process-wide list under list_mutex(), while the manager's stop flag and count of
 * callbacks in flight live in State under its own mutex. A due entry is counted in State, then
 * marked running, and both are undone when its callback ends. unregister_this() waits on the
 * entry's mark, release() on the count. Where both mutexes are held, list_mutex() is taken first;
 * keep that order to avoid a deadlock.
 */
#include "common/TimerManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <glog/logging.h>

#include "common/ExitGuard.h"
#include "common/run_in_bthread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kScanInterval = std::chrono::milliseconds(100);
constexpr auto kReleaseWait = std::chrono::seconds(5);

struct TimerEntry {
    TimerBase* owner;
    int interval_ms;
    // Starts at 0, so a new entry is due at the first scan where the steady clock already reads at
    // least interval_ms.
    std::atomic<int64_t> last_run_ms{0};  // steady clock, since its zero point
    // Atomic because the scan reads it without list_mutex(); it is set and cleared under that
    // mutex so that waiters miss no change.
    std::atomic<bool> running{false};
    bool removed = false;  // under list_mutex(); a removed entry is never started again
};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::mutex& list_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::shared_ptr<TimerEntry>>& timer_list() {
    static std::vector<std::shared_ptr<TimerEntry>> list;
    return list;
}

// Signalled under list_mutex() when a callback ends.
std::condition_variable& callback_ended() {
    static std::condition_variable cond;
    return cond;
}

}  // namespace

// Shared with the callbacks, so a callback that outlives a bounded release stays safe.
struct TimerManager::State {
    std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;
    int running = 0;
};

TimerBase::TimerBase() = default;

// Each call adds another entry, so registering twice gives two independent schedules.
void TimerBase::register_this(int interval_ms) {
    auto entry = std::make_shared<TimerEntry>();
    entry->owner = this;
    entry->interval_ms = interval_ms;
    std::lock_guard<std::mutex> lock(list_mutex());
    timer_list().push_back(std::move(entry));
}

void TimerBase::unregister_this() {
    std::unique_lock<std::mutex> lock(list_mutex());
    // Keeps the erased entries alive and at hand, since the wait below needs their running marks
    // after they have left the list.
    std::vector<std::shared_ptr<TimerEntry>> mine;
    auto& list = timer_list();
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->owner == this) {
            (*it)->removed = true;
            mine.push_back(*it);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    // The scan sets running under the same mutex after checking removed. So a callback either was
    // marked before the erase and is waited for, or is not started.
    callback_ended().wait(lock, [&] {
        return std::none_of(mine.begin(), mine.end(), [](const auto& e) { return e->running.load(); });
    });
}

TimerManager::TimerManager() : _state(std::make_shared<State>()) {}

TimerManager::~TimerManager() { release(); }

SStatus TimerManager::init() {
    if (!_thread) {
        {
            std::lock_guard<std::mutex> lock(_state->mutex);
            // Lets a released manager start again; with a thread already present init() changes
            // nothing.
            _state->stop = false;
        }
        _thread = std::make_shared<std::thread>(&TimerManager::_timer_proc, this);
    }
    return SStatus();
}

SStatus TimerManager::release() {
    {
        std::lock_guard<std::mutex> lock(list_mutex());
        for (auto& entry : timer_list()) {
            // The scan may hold a copy of the list, so clearing the list alone would not stop
            // entries it has yet to reach.
            entry->removed = true;
        }
        timer_list().clear();
    }
    std::unique_lock<std::mutex> lock(_state->mutex);
    _state->stop = true;
    _state->cond.notify_all();
    // The thread needs this mutex to see stop and leave, so joining with it held would deadlock.
    lock.unlock();
    if (_thread) {
        _thread->join();
        _thread.reset();
    }
    lock.lock();
    // Follows the join, after which the thread can no longer raise the count; it can only fall.
    if (!_state->cond.wait_for(lock, kReleaseWait, [this] { return _state->running == 0; })) {
        LOG(WARNING) << "timer callbacks still running after release: " << _state->running;
    }
    return SStatus();
}

void TimerManager::_timer_proc() {
    std::shared_ptr<State> state = _state;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            // Serves as both the pause between scans and the stop signal: release() wakes it
            // without waiting out the 100 ms.
            if (state->cond.wait_for(lock, kScanInterval, [&] { return state->stop; })) {
                return;
            }
        }
        std::vector<std::shared_ptr<TimerEntry>> entries;
        {
            std::lock_guard<std::mutex> lock(list_mutex());
            // A copy lets timers be registered and removed while the scan goes on, and the shared
            // pointers keep its entries alive.
            entries = timer_list();
        }
        for (auto& entry : entries) {
            if (entry->running.load()) {
                continue;
            }
            // With interval 1000 and a last end at 5000, the entry is skipped until the clock
            // reads 6000 and starts at the next scan after that.
            if (steady_ms() - entry->last_run_ms.load() < entry->interval_ms) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->stop) {
                    return;
                }
                // Counted before the start, in the same lock as the stop check, so release()
                // cannot miss a callback about to begin.
                ++state->running;
            }
            {
                std::lock_guard<std::mutex> lock(list_mutex());
                if (entry->removed) {
                    std::lock_guard<std::mutex> state_lock(state->mutex);
                    // Needs no notify: release() joins this thread before it waits on the count.
                    --state->running;
                    continue;
                }
                entry->running = true;
            }
            // Marks the entry done whether the callback returned or threw.
            auto finish = [entry, state] {
                // Set before running is cleared, otherwise a scan in between could see an idle
                // entry with its old time and start it again. The owner may be destroyed once
                // running is false, so nothing here touches it.
                entry->last_run_ms = steady_ms();
                {
                    std::lock_guard<std::mutex> lock(list_mutex());
                    entry->running = false;
                    callback_ended().notify_all();
                }
                std::lock_guard<std::mutex> lock(state->mutex);
                --state->running;
                state->cond.notify_all();
            };
            int rc = run_in_bthread([entry, finish] {
                ExitGuard done(finish);
                entry->owner->on_timer();
            });
            // A nonzero result is treated as a callback that did not start, so the marks are
            // undone here. last_run_ms stays as it was, which makes the entry due again at the
            // next scan.
            if (rc != 0) {
                {
                    std::lock_guard<std::mutex> lock(list_mutex());
                    entry->running = false;
                    callback_ended().notify_all();
                }
                std::lock_guard<std::mutex> lock(state->mutex);
                --state->running;
                state->cond.notify_all();
            }
        }
    }
}
