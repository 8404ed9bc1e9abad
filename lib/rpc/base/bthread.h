#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Background tasks and the synchronisation used with them. Tasks run on a shared worker pool
// that grows while every worker is busy, so a task may block (sleep, wait, do I/O).
namespace rpc {

// Starts `fn` in the background and returns at once; 0, or an errno when it cannot start.
// An exception thrown by `fn` ends that task only (it is reported on standard error).
int start_background(std::function<void()> fn);

// Sleeps the calling task.
void sleep_us(int64_t us);

using Mutex = std::mutex;

// Condition variable for Mutex; wait results follow the pthread convention (0 or ETIMEDOUT).
class ConditionVariable {
public:
    int wait(std::unique_lock<Mutex>& lock) {
        cv_.wait(lock);
        return 0;
    }
    // Waits at most `timeout_us`; ETIMEDOUT when it ran out.
    int wait_for(std::unique_lock<Mutex>& lock, int64_t timeout_us);
    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace rpc
