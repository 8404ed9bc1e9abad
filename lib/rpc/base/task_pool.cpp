#include "rpc/base/task_pool.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace rpc {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

TaskPool& TaskPool::global() {
    static TaskPool* pool = new TaskPool(2048);
    return *pool;
}

TaskPool::TaskPool(int max_threads) : max_threads_(max_threads) {}

int TaskPool::submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    tasks_.push_back(std::move(fn));
    if (idle_ >= static_cast<int>(tasks_.size()) || threads_ >= max_threads_) {
        cv_.notify_one();
        return 0;
    }
    ++threads_;
    lock.unlock();
    try {
        std::thread(&TaskPool::worker_loop, this).detach();
    } catch (const std::system_error&) {
        lock.lock();
        --threads_;
        if (threads_ == 0) {
            tasks_.pop_back();
            return EAGAIN;
        }
        cv_.notify_one();
    }
    return 0;
}

void TaskPool::worker_loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        while (tasks_.empty()) {
            ++idle_;
            bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !tasks_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
        }
        std::function<void()> fn = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
    }
}

}  // namespace rpc
