/*
 * Runs TimerManager with callbacks that count themselves and checks overlap, exceptions, release
 * and unregistering. Tickers are registered before a manager exists; init() starts the scans, and
 * the callbacks run on other threads while the test polls atomic counters. The tickers live on the
 * test's stack, so the manager has to be released before they are destroyed.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/TimerManager.h"

namespace {

using namespace std::chrono_literals;

class Ticker : public TimerBase {
public:
    explicit Ticker(std::chrono::milliseconds work = 0ms, bool throws = false) : _work(work), _throws(throws) {}
    void on_timer() override {
        int now = ++active;
        int seen = max_active.load();
        // Raises the maximum unless another thread has stored a higher one. A failed exchange
        // reloads seen, so the loop ends once now is no longer greater; two overlapping calls take
        // 1 and 2 and leave 2.
        while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(_work);
        --active;
        ++calls;
        // Throwing comes last, so a failed tick is counted and active is back down.
        if (_throws) {
            throw std::runtime_error("tick failed");
        }
    }
    std::atomic<int> calls{0};
    std::atomic<int> active{0};
    std::atomic<int> max_active{0};

private:
    std::chrono::milliseconds _work;
    bool _throws;
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

}  // namespace

TEST(TimerManager, RunsDueCallbacksWithoutOverlapAndSurvivesThrows) {
    Ticker fast;            // interval 0: due at every scan
    Ticker slow(250ms);     // longer than its interval: never overlaps itself
    Ticker thrower(0ms, true);
    fast.register_this(0);
    slow.register_this(50);
    thrower.register_this(0);
    TimerManager manager;
    ASSERT_TRUE(manager.init().ok());
    // Three calls of the throwing ticker show that an exception ends neither its timer nor the
    // scans.
    EXPECT_TRUE(eventually([&] { return fast.calls >= 3 && slow.calls >= 2 && thrower.calls >= 3; }));
    EXPECT_EQ(slow.max_active.load(), 1);
    ASSERT_TRUE(manager.release().ok());
    int after = fast.calls;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fast.calls.load(), after);
}

TEST(TimerManager, ReleaseWaitsForRunningCallback) {
    Ticker busy(400ms);
    busy.register_this(0);
    TimerManager manager;
    ASSERT_TRUE(manager.init().ok());
    // Release must begin while the callback is inside its 400 ms of work; otherwise there would be
    // nothing to wait for.
    ASSERT_TRUE(eventually([&] { return busy.active.load() == 1; }));
    manager.release();
    // The owner may be deleted now: its callback has ended.
    EXPECT_EQ(busy.active.load(), 0);
    EXPECT_GE(busy.calls.load(), 1);
}

TEST(TimerManager, SameOwnerRegisteredTwiceGetsTwoEntries) {
    Ticker both(200ms);
    both.register_this(0);
    both.register_this(0);
    TimerManager manager;
    ASSERT_TRUE(manager.init().ok());
    // Overlap is prevented per entry, not per owner, so an owner registered twice must expect
    // on_timer on two threads at once.
    EXPECT_TRUE(eventually([&] { return both.max_active.load() == 2; }));
    manager.release();
}

TEST(TimerManager, UnregisterWaitsForTheRunningCallbackAndStopsTheTimer) {
    Ticker busy(300ms);
    Ticker other;
    busy.register_this(0);
    other.register_this(0);
    TimerManager manager;
    ASSERT_TRUE(manager.init().ok());
    ASSERT_TRUE(eventually([&] { return busy.active.load() == 1; }));
    busy.unregister_this();
    EXPECT_EQ(busy.active.load(), 0);  // its owner may go now
    int calls = busy.calls;
    int other_calls = other.calls;
    // Longer than one 300 ms callback, so a call begun after the unregistering would have finished
    // and been counted.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(busy.calls.load(), calls);
    EXPECT_GT(other.calls.load(), other_calls);  // the other timers keep running
    manager.release();
}
