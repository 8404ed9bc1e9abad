/*
 * Exercises the toolkit's event center, logger and cached settings through their public calls. The
 * event tests share one process-wide center, so each removes its listeners before the locals
 * captured by its handlers go out of scope. The logger tests build their own Logger and attach a
 * channel that stores what reaches it; with an async writer, records arrive on another thread, so
 * a test flushes or waits and then reads under the channel's mutex. The last test ties the parts
 * together: a setting changes in the ini store, and an event from the center makes the cached copy
 * follow.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <sstream>
#include <thread>
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

using namespace toolkit;

TEST(NoticeCenter, TypedDeliveryAndRemovalByTagAndEvent) {
    auto &center = NoticeCenter::Instance();
    // Only the addresses matter: they identify the owner of a listener, so the ints are never
    // given a value.
    int tag1, tag2;
    std::string got;
    center.addListener(&tag1, "ev.a", [&](int n, const std::string &s) { got += std::to_string(n) + s; });
    // Takes the int by reference and the string by value, the reverse of the first handler, yet
    // the same emit must reach both: 3 and "x" give "3x", then "|6x".
    center.addListener(&tag2, "ev.a", [&](const int &n, std::string s) { got += "|" + std::to_string(n * 2) + s; });
    center.addListener(&tag1, "ev.b", [&]() { got += "b"; });

    std::string text = "x";
    EXPECT_EQ(center.emitEvent("ev.a", 3, text), 2u);
    EXPECT_EQ(got, "3x|6x");
    EXPECT_EQ(center.emitEvent("ev.none"), 0u);

    center.delListener(&tag1, "ev.a");
    got.clear();
    center.emitEvent("ev.a", 1, text);
    center.emitEvent("ev.b");
    // Only tag1's "ev.a" listener is gone: tag2 still adds "|2x", and tag1's "ev.b" listener adds
    // "b".
    EXPECT_EQ(got, "|2xb");

    center.delListener(&tag1);
    center.delListener(&tag2);
    got.clear();
    EXPECT_EQ(center.emitEvent("ev.a", 1, text) + center.emitEvent("ev.b"), 0u);
    EXPECT_EQ(got, "");
}

TEST(NoticeCenter, WrongArgumentTypesAreAClearError) {
    auto &center = NoticeCenter::Instance();
    int tag;
    int good_calls = 0;
    bool bad_called = false;
    center.addListener(&tag, "ev.typed", [&](const std::string &) { bad_called = true; });
    center.addListener(&tag, "ev.typed", [&](int) { ++good_calls; });
    // The mismatch is reported by a throw, but it must not cost the matching listener its call,
    // hence good_calls is 1.
    EXPECT_THROW(center.emitEvent("ev.typed", 5), std::invalid_argument);
    EXPECT_FALSE(bad_called);
    EXPECT_EQ(good_calls, 1);
    center.delListener(&tag);
}

TEST(NoticeCenter, HandlersChangeListenersWhileOthersEmit) {
    auto &center = NoticeCenter::Instance();
    int self_tag, other_tag;
    std::atomic<int> self_calls{0};
    std::atomic<int> other_calls{0};
    // A one-shot listener that removes itself and adds a new one-shot, while 4 threads emit.
    std::function<void()> arm = [&]() {
        center.addListener(&self_tag, "ev.race", [&](int) {
            ++self_calls;
            // Removes the listener from inside its own call, while other threads may be emitting
            // the same event.
            center.delListener(&self_tag, "ev.race");
            center.addListener(&other_tag, "ev.race.other", [&](int) { ++other_calls; });
        });
    };
    arm();
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        emitters.emplace_back([&]() {
            for (int i = 0; i < 2000 && !stop; ++i) {
                center.emitEvent("ev.race", i);
                center.emitEvent("ev.race.other", i);
                // Each thread arms again at i = 0, 100, ... 1900, so 20 times, which keeps
                // additions overlapping with emits and removals.
                if (i % 100 == 0) {
                    arm();
                }
            }
        });
    }
    for (auto &t : emitters) {
        t.join();
    }
    EXPECT_GT(self_calls.load(), 0);
    EXPECT_GT(other_calls.load(), 0);
    // Must follow the joins: a running emitter could arm again or trigger a handler that adds a
    // listener, and the count below would not be zero.
    center.delListener(&self_tag);
    center.delListener(&other_tag);
    EXPECT_EQ(center.listenerCount("ev.race") + center.listenerCount("ev.race.other"), 0u);
}

namespace {

class CaptureChannel : public LogChannel {
public:
    CaptureChannel() : LogChannel("capture", LDebug) {}
    void write(const Logger &, const LogContext::Ptr &ctx) override {
        // With an async writer this runs off the test's thread, so readers of the fields take the
        // same mutex.
        std::lock_guard<std::mutex> lck(mtx);
        records.emplace_back(ctx->str(), ctx->_repeat, ctx->_level);
        threads.push_back(ctx->_thread_name);
        // Names the thread doing the write, whereas ctx->_thread_name names the one that logged.
        writer_thread = getThreadName();
    }
    std::mutex mtx;
    std::vector<std::tuple<std::string, int, LogLevel>> records;
    std::vector<std::string> threads;
    std::string writer_thread;
};

} // namespace

TEST(Logger, AsyncWriterCollapsesConsecutiveDuplicates) {
    Logger logger("test");
    auto channel = std::make_shared<CaptureChannel>();
    logger.add(channel);
    logger.setWriter(std::make_shared<AsyncLogWriter>());
    auto log = [&](LogLevel level, const std::string &text) {
        LogContextCapture(logger, level, "file.cpp", "fn", 7) << text;
    };
    for (int i = 0; i < 4; ++i) {
        log(LWarn, "same");
    }
    log(LWarn, "other");
    log(LTrace, "below the channel's level");
    log(LError, "other");
    log(LError, "other");
    logger.flush();
    std::lock_guard<std::mutex> lck(channel->mtx);
    // Eight messages become three records: four "same" collapse into one with repeat 4, the trace
    // line is below LDebug, and "other" at LWarn stays apart from the two at LError.
    ASSERT_EQ(channel->records.size(), 3u);
    EXPECT_EQ(channel->records[0], std::make_tuple(std::string("same"), 4, LWarn));
    EXPECT_EQ(channel->records[1], std::make_tuple(std::string("other"), 1, LWarn));
    EXPECT_EQ(channel->records[2], std::make_tuple(std::string("other"), 2, LError));
    EXPECT_EQ(channel->writer_thread, "async log");
    EXPECT_EQ(channel->threads[0], getThreadName());
}

namespace {

class FormatChannel : public LogChannel {
public:
    FormatChannel() : LogChannel("format") {}
    void write(const Logger &logger, const LogContext::Ptr &ctx) override {
        std::ostringstream oss;
        format(logger, oss, ctx);
        lines.push_back(oss.str());
    }
    std::vector<std::string> lines;
};

} // namespace

TEST(Logger, DefaultLineNamesFlagPlaceAndRepeats) {
    Logger logger("node");
    auto channel = std::make_shared<FormatChannel>();
    logger.add(channel);
    LogContextCapture(logger, LWarn, "file.cpp", "fn", 7) << "text " << 5;
    LogContextCapture(logger, LInfo, "a.cpp", "g", 1, "media") << "flagged";
    // Built by hand rather than through the capture macro, so that the repeat count can be set
    // before the record is written.
    auto ctx = std::make_shared<LogContext>(LError, "b.cpp", "h", 2, "");
    *ctx << "many";
    ctx->_repeat = 4;
    logger.write(ctx);
    ASSERT_EQ(channel->lines.size(), 3u);
    EXPECT_NE(channel->lines[0].find(" W [node] ["), std::string::npos) << channel->lines[0];
    EXPECT_NE(channel->lines[0].find("] file.cpp:7 fn | text 5"), std::string::npos) << channel->lines[0];
    EXPECT_NE(channel->lines[1].find("[media]"), std::string::npos);
    EXPECT_NE(channel->lines[2].find("many\r\n    Last message repeated 4 times"), std::string::npos);
}

TEST(Logger, RunOfDuplicatesIsWrittenAfterAPause) {
    Logger logger("test");
    auto channel = std::make_shared<CaptureChannel>();
    logger.add(channel);
    logger.setWriter(std::make_shared<AsyncLogWriter>());
    LogContextCapture(logger, LInfo, "f", "g", 1) << "once";
    // No flush here: the pause alone must bring out the pending message, though no different one
    // follows to end its run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        // The inner scope frees the mutex before it is locked again below; std::mutex is not
        // recursive.
        std::lock_guard<std::mutex> lck(channel->mtx);
        ASSERT_EQ(channel->records.size(), 1u);
        EXPECT_EQ(std::get<1>(channel->records[0]), 1);
    }
    logger.del("capture");
    LogContextCapture(logger, LInfo, "f", "g", 2) << "after removal";
    logger.flush();
    std::lock_guard<std::mutex> lck(channel->mtx);
    EXPECT_EQ(channel->records.size(), 1u);
}

TEST(CachedSetting, FollowsReloadWithoutTornReads) {
    mINI::Instance().set("test.cached", "one");
    static CachedSetting<std::string> setting("test.cached");
    EXPECT_EQ(setting.get(), "one");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&]() {
        while (!stop) {
            auto v = setting.get();
            // The two valid values differ in length and content, so a mix of old and new would
            // match neither and be counted.
            if (v != "one" && v != std::string(1000, 'z')) {
                ++bad;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Even i stores the long string and odd i "one"; the last pass, i = 199, leaves "one",
        // which the check after the join relies on.
        mINI::Instance().set("test.cached", i % 2 ? "one" : std::string(1000, 'z'));
        NoticeCenter::Instance().emitEvent(kBroadcastReloadConfig);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    mINI::Instance().set("test.cached", "two");
    // Storing a new value is not enough: the cached copy stays "one" until the reload event is
    // emitted.
    EXPECT_EQ(setting.get(), "one");
    NoticeCenter::Instance().emitEvent(kBroadcastReloadConfig);
    EXPECT_EQ(setting.get(), "two");
}
