#include "media/BthreadCond.h"

BthreadCond::BthreadCond(int count) : _count(count) {}

BthreadCond::~BthreadCond() = default;

void BthreadCond::signal() {
    std::lock_guard<std::mutex> lock(_mutex);
    --_count;
    _cond.notify_all();
}

int BthreadCond::wait(int n) {
    std::unique_lock<std::mutex> lock(_mutex);
    _cond.wait(lock, [&] { return _count <= n; });
    return 0;
}

void WaitClosure::Run() { _cond.signal(); }

void WaitClosure::wait() { _cond.wait(0); }
