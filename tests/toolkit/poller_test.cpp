#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <map>
#include <sched.h>
#include <set>
#include <thread>
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/util.h"

using namespace toolkit;
using namespace std::chrono_literals;

namespace {

// Runs fn on poller and waits for it.
template <typename F>
auto runOn(const EventPoller::Ptr &poller, F fn) {
    std::promise<decltype(fn())> done;
    auto fut = done.get_future();
    poller->async([&]() {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            done.set_value();
        } else {
            done.set_value(fn());
        }
    });
    return fut.get();
}

} // namespace

TEST(EventPoller, AsyncRunsInlineOnOwnThreadAndQueuedElsewhere) {
    auto poller = EventPoller::create("test poller");
    EXPECT_FALSE(poller->isCurrentThread());
    EXPECT_EQ(EventPoller::getCurrentPoller(), nullptr);

    // From another thread: queued, runs on the poller thread.
    auto on_thread = runOn(poller, [&]() { return poller->isCurrentThread() && EventPoller::getCurrentPoller() == poller; });
    EXPECT_TRUE(on_thread);

    // On its own thread: may_sync runs before async returns; async_first runs after the current task.
    auto seq = std::make_shared<std::string>();
    std::promise<std::string> result;
    poller->async([&]() {
        poller->async([seq]() { *seq += "a"; });
        poller->async_first([seq]() { *seq += "c"; });
        *seq += "b";
        poller->async_first([seq, &result]() { result.set_value(*seq); });
    });
    EXPECT_EQ(result.get_future().get(), "abc");
    EXPECT_EQ(runOn(poller, []() { return getThreadName(); }), "test poller");
}

TEST(EventPoller, AsyncKeepsOrderAcrossThreads) {
    auto poller = EventPoller::create("order poller");
    std::vector<int> seen;
    for (int i = 0; i < 1000; ++i) {
        poller->async([&seen, i]() { seen.push_back(i); });
    }
    runOn(poller, []() {});
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(seen[i], i);
    }
}

TEST(EventPoller, ThrowingTaskDoesNotKillThePoller) {
    auto poller = EventPoller::create("throw poller");
    poller->async([]() { throw std::runtime_error("boom"); }, false);
    EXPECT_TRUE(runOn(poller, []() { return true; }));
}

TEST(DelayTask, RepeatsWithReturnedDelayAndStopsOnZero) {
    auto poller = EventPoller::create("delay poller");
    std::atomic<int> runs{0};
    std::promise<void> finished;
    Ticker ticker;
    poller->doDelayTask(20, [&]() -> uint64_t {
        if (++runs == 3) {
            finished.set_value();
            return 0;
        }
        return 10;
    });
    finished.get_future().wait();
    EXPECT_GE(ticker.elapsedTime(), 40u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 3);
}

TEST(DelayTask, RepeatingTaskKeepsItsRhythm) {
    auto poller = EventPoller::create("rhythm poller");
    std::atomic<int> runs{0};
    std::promise<void> finished;
    Ticker ticker;
    // 10 runs due every 20 ms, each taking 10 ms: due times stay 20 ms apart (about 200 ms in
    // all), not 30 ms as they would if each delay counted from the end of the run.
    poller->doDelayTask(20, [&]() -> uint64_t {
        std::this_thread::sleep_for(10ms);
        if (++runs == 10) {
            finished.set_value();
            return 0;
        }
        return 20;
    });
    finished.get_future().wait();
    EXPECT_LT(ticker.elapsedTime(), 280u);
    EXPECT_GE(ticker.elapsedTime(), 200u);
}

TEST(DelayTask, CancelFromAnotherThreadStopsIt) {
    auto poller = EventPoller::create("cancel poller");
    // Cancelled before it is due: never runs.
    std::atomic<int> early{0};
    auto task = poller->doDelayTask(30, [&]() -> uint64_t { ++early; return 0; });
    task->cancel();
    task->cancel();
    EXPECT_TRUE(task->cancelled());

    // Repeating every ms and cancelled while racing its runs: at most the one run already
    // dispatched follows cancel(), then none.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> runs{0};
        auto repeating = poller->doDelayTask(1, [&]() -> uint64_t {
            ++runs;
            return 1;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        repeating->cancel();
        int at_cancel = runs;
        std::this_thread::sleep_for(5ms);
        int settled = runs;
        EXPECT_LE(settled, at_cancel + 1);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(runs.load(), settled);
    }
    // Cancelled by itself on the poller thread: it never runs again.
    std::atomic<int> self_runs{0};
    auto holder = std::make_shared<DelayTask::Ptr>();
    std::mutex holder_mtx;
    {
        std::lock_guard<std::mutex> lck(holder_mtx);
        *holder = poller->doDelayTask(1, [&, holder]() -> uint64_t {
            std::lock_guard<std::mutex> lck(holder_mtx);
            ++self_runs;
            (*holder)->cancel();
            return 1;
        });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(self_runs.load(), 1);
    std::lock_guard<std::mutex> lck(holder_mtx);
    holder->reset();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(early.load(), 0);
}

TEST(DelayTask, CapturesAreReleasedOnCancel) {
    auto poller = EventPoller::create("release poller");
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> weak = token;
    auto task = poller->doDelayTask(60000, [token]() -> uint64_t { return 0; });
    token.reset();
    task->cancel();
    runOn(poller, []() {});
    runOn(poller, []() {});
    EXPECT_TRUE(weak.expired());
}

TEST(Timer, TicksUntilFalseAndStopsWhenDropped) {
    auto poller = EventPoller::create("timer poller");
    std::atomic<int> ticks{0};
    std::promise<void> three;
    auto timer = std::make_shared<Timer>(0.01f, [&]() {
        if (++ticks == 3) {
            three.set_value();
        }
        return true;
    }, poller);
    three.get_future().wait();
    timer.reset();
    // The tick that may be running finishes; none starts afterwards.
    runOn(poller, []() {});
    int after = ticks;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ticks.load(), after);

    std::atomic<int> once{0};
    Timer one_shot(0.005f, [&]() { ++once; return false; }, poller);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(once.load(), 1);
}

// In a fresh process: the pool is sized when first used, by the cores the process may run on
// (a node pinned to one core of many must not run a poller per core it cannot use).
TEST(EventPollerPoolDeathTest, OnePollerPerUsableCore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            sched_setaffinity(0, sizeof(one), &one);
            _exit(EventPollerPool::Instance().getExecutorSize() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(EventPollerPool, PrefersCallerAndSpreadsOtherwise) {
    auto &pool = EventPollerPool::Instance();
    ASSERT_GE(pool.getExecutorSize(), 1u);
    std::set<EventPoller *> chosen;
    for (size_t i = 0; i < pool.getExecutorSize() * 2; ++i) {
        chosen.insert(pool.getPoller().get());
    }
    EXPECT_EQ(chosen.size(), pool.getExecutorSize());

    auto first = pool.getFirstPoller();
    auto same = runOn(first, [&]() { return pool.getPoller(true) == first; });
    EXPECT_TRUE(same);
    EXPECT_EQ(runOn(first, []() { return getThreadName(); }), "event poller 0");
    EXPECT_EQ(runOn(WorkThreadPool::Instance().getFirstPoller(), []() { return getThreadName(); }), "work poller 0");
}

namespace {
class TwoPollers : public TaskExecutorGetterImp {
public:
    TwoPollers() { addPollers("pair poller", 2); }
    ~TwoPollers() override { shutdownAll(); }
};
}  // namespace

TEST(EventPollerPool, BurstDoesNotPileOntoTheIdleThread) {
    TwoPollers pool;
    auto busy = pool.getFirstPoller();
    // One thread busy for a sampling window, the other idle; then a burst of picks within the
    // next window, before either sample can show the new work.
    runOn(busy, []() {
        Ticker t;
        while (t.elapsedTime() < 1100) {}
    });
    std::map<EventPoller *, int> picks;
    for (int i = 0; i < 300; ++i) {
        ++picks[pool.getPoller(false).get()];
    }
    // the idle thread takes more, but not the whole burst
    EXPECT_GE(picks[busy.get()], 75);
    EXPECT_GE(300 - picks[busy.get()], 100);
}

// Work that ended a quiet spell ago no longer counts: a burst after the spell is shared out as
// between two idle threads, not put whole on the one that was idle before the spell.
TEST(EventPollerPool, BurstAfterAQuietSpellIsSharedOut) {
    TwoPollers pool;
    auto was_busy = pool.getFirstPoller();
    runOn(was_busy, []() {
        Ticker t;
        while (t.elapsedTime() < 1100) {}
    });
    std::this_thread::sleep_for(1500ms);
    std::map<EventPoller *, int> picks;
    for (int i = 0; i < 8; ++i) {
        ++picks[pool.getPoller(false).get()];
    }
    EXPECT_GE(picks[was_busy.get()], 3);
    EXPECT_LE(picks[was_busy.get()], 5);
}

TEST(EventPollerPool, DelayProbeReportsEveryThreadOnce) {
    for (TaskExecutorGetterImp *pool : {static_cast<TaskExecutorGetterImp *>(&EventPollerPool::Instance()),
                                        static_cast<TaskExecutorGetterImp *>(&WorkThreadPool::Instance())}) {
        // Keep the first thread busy so its probe is late.
        pool->getFirstPoller()->async([]() { std::this_thread::sleep_for(30ms); }, false);
        std::promise<std::vector<int>> delays;
        std::atomic<int> calls{0};
        pool->getExecutorDelay([&](const std::vector<int> &d) {
            ++calls;
            delays.set_value(d);
        });
        auto d = delays.get_future().get();
        ASSERT_EQ(d.size(), pool->getExecutorSize());
        EXPECT_GE(d[0], 20);
        EXPECT_EQ(calls.load(), 1);
        auto loads = pool->getExecutorLoad();
        ASSERT_EQ(loads.size(), pool->getExecutorSize());
        for (int load : loads) {
            EXPECT_GE(load, 0);
            EXPECT_LE(load, 100);
        }
    }
}

TEST(EventPoller, LoadReflectsBusyTime) {
    auto busy = EventPoller::create("busy poller");
    auto idle = EventPoller::create("idle poller");
    // Spin one thread for a sampling window while the other sleeps; then both idle for one.
    runOn(busy, []() {
        Ticker t;
        while (t.elapsedTime() < 1100) {
        }
    });
    int busy_load = busy->load();
    int idle_load = idle->load();
    EXPECT_GT(busy_load, idle_load);
    EXPECT_GE(busy_load, 10);
    EXPECT_LE(idle_load, 5);
    std::this_thread::sleep_for(1100ms);
    EXPECT_LE(busy->load(), 5);
}
