#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace rpc {

// Worker threads for handlers and background tasks. A task goes to an idle worker; when none is
// idle a new worker starts (up to a cap, then tasks queue). Workers idle for a while exit.
// A couple of workers spin briefly before sleeping, so that a steady stream of short tasks does
// not pay a thread wake-up for each task.
class TaskPool {
public:
    // The process-wide pool; never destroyed, like the threads it runs.
    static TaskPool& global();

    explicit TaskPool(int max_threads);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // 0, or an errno when no worker could run it.
    int submit(std::function<void()> fn);

private:
    void worker_loop();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    int threads_ = 0;
    int idle_ = 0;
    int spinning_ = 0;
    std::atomic<size_t> queued_{0};  // tasks_.size(), readable without the lock
    const int max_threads_;
};

}  // namespace rpc
