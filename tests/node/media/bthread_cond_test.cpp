// The host's counting condition and the closure a thread waits for on its own stack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media/BthreadCond.h"

TEST(BthreadCond, SignalBeforeWaitReturnsAtOnce) {
    BthreadCond cond(1);
    cond.signal();
    EXPECT_EQ(cond.wait(0), 0);
}

TEST(BthreadCond, WaitBlocksUntilCountedDown) {
    BthreadCond cond(2);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        cond.wait(0);
        woke = true;
    });
    cond.signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke);  // count is 1, still above 0
    cond.signal();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(WaitClosure, RunFromAnotherThreadWakesTheWaiter) {
    WaitClosure done;
    std::thread runner([&] { done.Run(); });
    done.wait();
    runner.join();
    done.wait();  // already run: returns at once
}
