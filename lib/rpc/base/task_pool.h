#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace rpc {

// Worker threads for handlers and background tasks. A task goes to an idle worker; when none is
// idle a new worker starts (up to a cap, then tasks queue). Workers idle for a while exit.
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
    const int max_threads_;
};

}  // namespace rpc
