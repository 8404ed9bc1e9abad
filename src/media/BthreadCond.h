#pragma once
// A counting condition: wait(n) blocks while the count is above n; signal() counts down by one.
// Works for background tasks and ordinary threads alike.
#include <condition_variable>
#include <mutex>

#include <google/protobuf/stubs/callback.h>

class BthreadCond {
public:
    explicit BthreadCond(int count);
    ~BthreadCond();
    BthreadCond(const BthreadCond&) = delete;
    BthreadCond& operator=(const BthreadCond&) = delete;

    void signal();
    int wait(int n);
    // The same for at most timeout_ms: 0, or ETIMEDOUT when the count is still above n.
    int wait_for(int n, int timeout_ms);

private:
    int _count;
    std::condition_variable _cond;
    std::mutex _mutex;
};

// A completion closure that a thread waits for on its own stack; Run() never deletes it.
class WaitClosure : public google::protobuf::Closure {
public:
    WaitClosure() : _cond(1) {}
    void Run() override;
    // Returns at once when Run() has already happened.
    void wait();
    // False when Run() has not happened within timeout_ms.
    bool wait_for(int timeout_ms);

private:
    BthreadCond _cond;
};
