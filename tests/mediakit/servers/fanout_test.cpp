// The ring's fan-out as the players use it (readers grouped per poller, start at the cached key
// packet, drain after the source ended) and the FLV demuxer's first picture.
#include "mediakit/Extension/CodecConfig.h"
#include "mediakit/Flv/FlvDemuxer.h"
#include "mediakit/Util/RingBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <thread>

using namespace mediakit;

namespace {

using Ring = RingBuffer<int>;

// A poller stand-in: tasks wait until the test runs them; `inline_tasks` runs them at once, as a
// poller does for a task posted from its own thread.
struct Poster {
    std::deque<std::function<void()>> tasks;
    size_t posted = 0;
    bool inline_tasks = false;
    Ring::Poster poster() {
        return [this](std::function<void()> t) {
            ++posted;
            if (inline_tasks) {
                t();
            } else {
                tasks.push_back(std::move(t));
            }
        };
    }
    void runAll() {
        while (!tasks.empty()) {
            auto t = std::move(tasks.front());
            tasks.pop_front();
            t();
        }
    }
};

Ring::RingReader::Ptr collect(const Ring::Ptr &ring, Poster &poster, std::vector<int> &got, const void *group) {
    auto reader = ring->attach(poster.poster(), true, group);
    reader->setReadCB([&got](const int &v) {
        got.push_back(v);
        return true;
    });
    return reader;
}

} // namespace

TEST(RingFanout, ReadersOfOneGroupShareOneWakeUpPerWrite) {
    auto ring = Ring::create();
    Poster poster;
    int group = 0;
    std::vector<std::vector<int>> got(50);
    std::vector<Ring::RingReader::Ptr> readers;
    for (auto &g : got) readers.push_back(collect(ring, poster, g, &group));
    poster.runAll();
    for (int round = 0; round < 3; ++round) {
        size_t before = poster.posted;
        ring->write(round * 2, true);
        ring->write(round * 2 + 1, false);
        EXPECT_EQ(poster.posted - before, 1u); // one task for every reader and both packets
        poster.runAll();
    }
    for (auto &g : got) EXPECT_EQ(g, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ring->readerCount(), 50u);
}

// A pass over many readers lets other work in between its slices; a packet written meanwhile leaves
// with the one before it to every reader still to come (one batch, so one write), and reaches the
// readers already served in the pass that follows: each reader gets every packet once, in order.
TEST(RingFanout, PacketWrittenDuringAPassJoinsItForTheReadersStillToCome) {
    auto ring = Ring::create();
    Poster poster;
    int group = 0;
    constexpr size_t kReaders = 300;
    std::vector<std::vector<int>> got(kReaders);
    std::vector<int> batches(kReaders, 0);
    std::vector<Ring::RingReader::Ptr> readers;
    for (size_t i = 0; i < kReaders; ++i) {
        readers.push_back(collect(ring, poster, got[i], &group));
        readers.back()->setFlushCB([&batches, i] { ++batches[i]; });
    }
    poster.runAll();
    ring->write(0, true);
    ASSERT_EQ(poster.tasks.size(), 1u);
    auto runOne = [&poster] {
        auto t = std::move(poster.tasks.front());
        poster.tasks.pop_front();
        t();
    };
    runOne(); // the first slice; the rest of the pass is posted
    ASSERT_EQ(poster.tasks.size(), 1u);
    size_t served = 0;
    for (auto &g : got) served += g.empty() ? 0 : 1;
    ASSERT_GT(served, 0u);
    ASSERT_LT(served, kReaders);
    ring->write(1, false);
    poster.runAll();
    for (size_t i = 0; i < kReaders; ++i) {
        EXPECT_EQ(got[i], (std::vector<int>{0, 1})) << "reader " << i;
        EXPECT_EQ(batches[i], i < served ? 2 : 1) << "reader " << i;
    }
    // a quiet ring: one write, one batch to each
    ring->write(2, false);
    poster.runAll();
    for (size_t i = 0; i < kReaders; ++i) {
        EXPECT_EQ(got[i], (std::vector<int>{0, 1, 2})) << "reader " << i;
        EXPECT_EQ(batches[i], i < served ? 3 : 2) << "reader " << i;
    }
    EXPECT_TRUE(poster.tasks.empty());
}

// A group whose pass takes most of its thread's time holds what comes after it, the longer the
// longer the pass (at most 100 ms after it began), and sends all it held in one batch when the delayed
// task runs, or with the first packet that comes once the hold is over; a pass of 100 ms or more
// holds nothing. The readers' callback makes the passes long: it sleeps on the packets in `slow`.
TEST(RingFanout, BusyGroupHoldsItsPacketsForOneBatch) {
    auto ring = Ring::create();
    Poster poster;
    std::deque<std::pair<std::function<void()>, uint32_t>> later;
    int group = 0;
    std::vector<int> got;
    int batches = 0;
    std::map<int, int> slow{{1, 25}, {3, 25}, {6, 110}};
    auto reader = ring->attach(
        poster.poster(), true, &group,
        [&later](std::function<void()> t, uint32_t delay_ms) { later.emplace_back(std::move(t), delay_ms); });
    reader->setFlushCB([&batches] { ++batches; });
    reader->setReadCB([&](const int &v) {
        got.push_back(v);
        if (slow.count(v)) std::this_thread::sleep_for(std::chrono::milliseconds(slow[v]));
        return true;
    });
    poster.runAll();
    ring->write(1, true);
    poster.runAll();
    ASSERT_EQ(got, (std::vector<int>{1}));
    // right after a long pass: held, and so is the next packet
    ring->write(2, false);
    poster.runAll();
    ring->write(3, false);
    poster.runAll();
    EXPECT_EQ(got, (std::vector<int>{1}));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_GT(later.front().second, 0u);
    EXPECT_LE(later.front().second, 100u);
    later.front().first();
    later.pop_front();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(batches, 2);

    // held after the long pass of 3; the delayed task is late, and the packet that comes after the
    // hold is over leaves with the held one
    ring->write(4, false);
    poster.runAll();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    std::this_thread::sleep_for(std::chrono::milliseconds(later.front().second));
    ring->write(5, false);
    poster.runAll();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(batches, 3);
    // its delayed task finds nothing held
    later.front().first();
    later.pop_front();
    EXPECT_EQ(batches, 3);

    // a pass as long as the longest hold: what follows leaves at once
    ring->write(6, false);
    poster.runAll();
    ring->write(7, false);
    poster.runAll();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(batches, 5);
    EXPECT_TRUE(later.empty());
}

// A reader that joins a running group from the cached key packet, and whose first wake-up is the
// group's, takes what came before the group's copy on its own: every packet from its start, once.
TEST(RingFanout, ReaderJoiningAGroupLateGetsEverythingFromItsStart) {
    auto ring = Ring::create();
    Poster poster;
    int group = 0;
    std::vector<int> first, late;
    auto a = collect(ring, poster, first, &group);
    poster.runAll();
    for (int i = 0; i < 3; ++i) ring->write(i, i == 0);
    poster.runAll();
    auto b = ring->attach(poster.poster(), true, &group);
    ring->write(3, false); // the group's wake-up is queued before the late reader's own
    b->setReadCB([&late](const int &v) {
        late.push_back(v);
        return true;
    });
    poster.runAll();
    ring->write(4, false);
    poster.runAll();
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(late, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A reader made on its own poller, whose tasks run at once there, still starts at the cached key
// packet: nothing is taken before the read callback is set.
TEST(RingFanout, ReaderOnItsOwnThreadStartsAtCachedKey) {
    auto ring = Ring::create();
    for (int i = 0; i < 6; ++i) ring->write(i, i == 3);
    Poster poster;
    poster.inline_tasks = true;
    std::vector<int> got;
    auto reader = collect(ring, poster, got, &poster);
    ring->write(6, false);
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6}));
}

// A paused reader (its socket is behind) gets what came meanwhile in one batch as it resumes
// (so that it leaves in one write with what was held back), and everything written before the
// ring went away before it is detached.
TEST(RingFanout, PausedReaderCatchesUpAndDrainsAfterTheEnd) {
    auto ring = Ring::create();
    Poster poster;
    std::vector<int> got;
    int batches = 0;
    bool detached = false;
    auto reader = collect(ring, poster, got, nullptr);
    reader->setFlushCB([&] { ++batches; });
    reader->setDetachCB([&] {
        EXPECT_EQ(got.size(), 5u);
        detached = true;
    });
    ring->write(0, true);
    poster.runAll();
    reader->pause();
    for (int i = 1; i < 5; ++i) ring->write(i, false);
    ring.reset();
    poster.runAll();
    EXPECT_EQ(got, (std::vector<int>{0}));
    EXPECT_FALSE(detached);
    const size_t posted = poster.posted;
    reader->resume();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(batches, 2);
    EXPECT_TRUE(detached);
    EXPECT_EQ(poster.posted, posted);
}

// The parameter sets of a sequence header go in front of the next picture, which keeps its own
// presentation time (a stream with B-frames starts with a composition offset).
TEST(FlvDemuxer, FirstPictureCarriesParameterSetsAndItsPresentationTime) {
    const std::string sps("\x67\x42\x00\x1e\xab", 5), pps("\x68\xce\x3c\x80", 4), idr("\x65\x88\x84\x00", 4);
    std::vector<Frame::Ptr> frames;
    FlvDemuxer demuxer([](const Track::Ptr &) {}, [&](const Frame::Ptr &f) { frames.push_back(f); });
    demuxer.inputTag(9, 1000, std::string("\x17\x00\x00\x00\x00", 5) + makeAvcConfig(sps, pps));
    EXPECT_TRUE(frames.empty());
    demuxer.inputTag(9, 1000, std::string("\x17\x01\x00\x00\x50\x00\x00\x00\x04", 9) + idr);
    ASSERT_EQ(frames.size(), 1u);
    auto &f = *frames[0];
    EXPECT_EQ(f.dts(), 1000u);
    EXPECT_EQ(f.pts(), 1080u);
    EXPECT_TRUE(f.keyFrame());
    const std::string start("\0\0\0\1", 4);
    EXPECT_EQ(std::string(f.data(), f.size()), start + sps + start + pps + start + idr);
    // later pictures carry only themselves
    demuxer.inputTag(9, 1040, std::string("\x27\x01\x00\x00\x50\x00\x00\x00\x04", 9) + idr);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1]->size(), start.size() + idr.size());
}
