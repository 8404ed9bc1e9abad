/*
 * Runs submitted functions on detached threads that are started on demand. submit puts a task in
 * the queue and worker_loop takes it out; both change the queue and the three worker counts under
 * mu_. A worker without work may spin for a moment, then sleeps, and ends after 30 seconds without
 * a task.
 */
#include "rpc/base/task_pool.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace rpc {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
constexpr int kMaxSpinning = 2;
constexpr auto kSpinFor = std::chrono::microseconds(50);
}

TaskPool& TaskPool::global() {
    static TaskPool* pool = new TaskPool(2048);
    return *pool;
}

TaskPool::TaskPool(int max_threads) : max_threads_(max_threads) {}

int TaskPool::submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    // Workers without a task are weighed against tasks already queued: with one idle worker and
    // one queued task, 1 <= 1 starts another thread for the new task.
    if (idle_ + spinning_ <= static_cast<int>(tasks_.size()) && threads_ < max_threads_) {
        // Counted before the lock is dropped, so that concurrent calls can't pass max_threads_.
        ++threads_;
        lock.unlock();
        try {
            std::thread(&TaskPool::worker_loop, this).detach();
            lock.lock();
        } catch (const std::system_error&) {
            lock.lock();
            if (--threads_ == 0) return EAGAIN;  // nobody could ever run it
        }
    }
    tasks_.push_back(std::move(fn));
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    // A spinning worker looks at the queue again under the lock before it sleeps.
    if (spinning_ < static_cast<int>(tasks_.size())) cv_.notify_one();
    return 0;
}

void TaskPool::worker_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (tasks_.empty() && spinning_ < kMaxSpinning) {
            ++spinning_;
            lock.unlock();
            auto until = std::chrono::steady_clock::now() + kSpinFor;
            while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            lock.lock();
            --spinning_;
        }
        while (tasks_.empty()) {
            ++idle_;
            // The predicate is checked once more at the deadline, so a task arriving just then is
            // still taken.
            bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !tasks_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
        }
        std::function<void()> fn = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_relaxed);
        lock.unlock();
        // An exception ends its task only, not the worker or the process.
        try {
            fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "background task ended by an exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "background task ended by an exception\n");
        }
        // Destroys the captures before the lock is taken, since their destructors may call submit.
        fn = nullptr;
        lock.lock();
    }
}

}  // namespace rpc
