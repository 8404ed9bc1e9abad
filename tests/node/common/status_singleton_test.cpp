/*
 * Checks the status value, the singletons that are built on first use and deleted together, and
 * the scope guard. SingleT<T>::constructor() builds the instance once and then returns it, until
 * SingleC::ReleaseAll() deletes what is registered and the next call builds anew. The singleton
 * registry and the counters outlive a single test, so both singleton tests end with ReleaseAll.
 */
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ExitGuard.h"
#include "common/SStatus.h"
#include "common/Singleton.h"

TEST(SStatus, DefaultIsOkWithTextOk) {
    SStatus s;
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.error(), 0);
    EXPECT_EQ(s.message(), "ok");
}

TEST(SStatus, AnyNonZeroCodeIsFailure) {
    for (int code : {-1, 2, 100000001}) {
        SStatus s(code, "bad");
        EXPECT_FALSE(s.ok()) << code;
        EXPECT_EQ(s.error(), code);
        EXPECT_EQ(s.message(), "bad");
    }
}

TEST(SStatus, MoveTakesOverAndSwapExchanges) {
    SStatus a(4, "param");
    SStatus b(std::move(a));
    EXPECT_EQ(b.error(), 4);
    EXPECT_EQ(b.message(), "param");
    EXPECT_EQ(a.message(), "");  // NOLINT: moved-from state is specified

    SStatus chain;
    chain.swap(b);
    EXPECT_EQ(chain.error(), 4);
    EXPECT_EQ(chain.message(), "param");
    // The default-built status went the other way in the swap, so b is now ok and not empty.
    EXPECT_TRUE(b.ok());
    EXPECT_EQ(b.message(), "ok");
}

namespace {

std::atomic<int> g_built{0};
std::atomic<int> g_deleted{0};
// How many of the next Flaky constructions throw.
std::atomic<int> g_throws{0};

class Counted : public SingleT<Counted> {
public:
    Counted() {
        ++g_built;
        // Keeps the first construction running while the other threads arrive, so that a missing
        // lock would show as a second build.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Counted() override { ++g_deleted; }
};

class Flaky : public SingleT<Flaky> {
public:
    Flaky() {
        // With g_throws at 1 the first construction sees 1 and throws, the next sees 0 and
        // succeeds. The counter then stands at -1, so it must be set again for another failure.
        if (g_throws-- > 0) {
            throw std::runtime_error("construction failed");
        }
    }
};

}  // namespace

TEST(Singleton, ConcurrentFirstCallsBuildOneInstanceAndReleaseAllDeletesIt) {
    std::vector<std::thread> threads;
    std::vector<Counted*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own slot and the vector is not resized meanwhile, so the
        // slots need no lock; they are read after the joins.
        threads.emplace_back([&seen, i] { seen[i] = SingleT<Counted>::constructor(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto* p : seen) {
        EXPECT_EQ(p, seen[0]);
    }
    EXPECT_EQ(g_built.load(), 1);

    SingleC::ReleaseAll();
    EXPECT_EQ(g_deleted.load(), 1);
    // The deleted instance is forgotten: the accessor builds a fresh one.
    Counted* again = SingleT<Counted>::constructor();
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(g_built.load(), 2);
    SingleC::ReleaseAll();
    EXPECT_EQ(g_deleted.load(), 2);
}

TEST(Singleton, ThrowingConstructorLeavesNothingRegisteredAndRetries) {
    g_throws = 1;
    EXPECT_THROW(SingleT<Flaky>::constructor(), std::runtime_error);
    // A registry entry of the failed object would crash ReleaseAll here.
    SingleC::ReleaseAll();
    Flaky* f = SingleT<Flaky>::constructor();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(SingleT<Flaky>::constructor(), f);
    SingleC::ReleaseAll();
}

TEST(ExitGuard, RunsOnceOnEveryWayOut) {
    int runs = 0;
    auto early = [&](bool leave) {
        ExitGuard guard([&] { ++runs; });
        if (leave) {
            return;
        }
        throw std::runtime_error("out");
    };
    early(true);
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(early(false), std::runtime_error);
    EXPECT_EQ(runs, 2);
}
