/*
 * Hands background work to the global TaskPool and wraps the standard sleep and timed wait.
 */
#include "rpc/base/bthread.h"

#include <cerrno>
#include <thread>

#include "rpc/base/task_pool.h"

namespace rpc {

int start_background(std::function<void()> fn) { return TaskPool::global().submit(std::move(fn)); }

void sleep_us(int64_t us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

int ConditionVariable::wait_for(std::unique_lock<Mutex>& lock, int64_t timeout_us) {
    // A spurious wake-up also gives 0, so callers must recheck their condition after every return.
    return cv_.wait_for(lock, std::chrono::microseconds(timeout_us)) == std::cv_status::timeout ? ETIMEDOUT
                                                                                                 : 0;
}

}  // namespace rpc
