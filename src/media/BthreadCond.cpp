/*
 * Lets threads wait until a count has dropped far enough; the closure starts it at 1, so a single
 * Run() releases its waiter.
 */
#include "media/BthreadCond.h"

#include <cerrno>
#include <chrono>

BthreadCond::BthreadCond(int count) : _count(count) {}

BthreadCond::~BthreadCond() = default;

void BthreadCond::signal() {
    std::lock_guard<std::mutex> lock(_mutex);
    --_count;
    // Notifying under the lock keeps a waiter from returning and destroying _cond during this
    // call.
    _cond.notify_all();
}

int BthreadCond::wait(int n) {
    std::unique_lock<std::mutex> lock(_mutex);
    _cond.wait(lock, [&] { return _count <= n; });
    return 0;
}

int BthreadCond::wait_for(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return _count <= n; }) ? 0 : ETIMEDOUT;
}

void WaitClosure::Run() { _cond.signal(); }

void WaitClosure::wait() { _cond.wait(0); }

bool WaitClosure::wait_for(int timeout_ms) { return _cond.wait_for(0, timeout_ms) == 0; }
