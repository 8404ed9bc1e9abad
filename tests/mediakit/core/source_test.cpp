// Ring fan-out, the source registry and its events, protocol options, record paths, the stream muxer.

#include "TestUtil.h"

#include "mediakit/Common/Device.h"
#include "mediakit/Common/Stamp.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Util/RingBuffer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"
#include "toolkit/Util/util.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace mediakit;
using namespace toolkit;
using testutil::waitFor;

namespace {

// Tasks posted to a reader run when the test says so.
struct ManualPoster {
    // Tasks run in the order they were posted. Nothing locks the queue, so posting and runAll
    // belong on one thread.
    std::deque<std::function<void()>> tasks;
    RingBuffer<int>::Poster poster() {
        // The returned function keeps a pointer to this object, so the ManualPoster must outlive
        // each reader that may still post through it.
        return [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
    }
    void runAll() {
        while (!tasks.empty()) {
            // The task leaves the queue before it runs, so it may post another task without
            // disturbing the loop. Such a task joins the end and runs in the same runAll call.
            auto t = std::move(tasks.front());
            tasks.pop_front();
            t();
        }
    }
};

// A source without any media: the test sets the reader count by hand, and registers it or lets it
// go when it wants to see the registry react.
class TestSource : public MediaSource {
public:
    TestSource(const std::string &schema, const std::string &app, const std::string &stream)
        : MediaSource(schema, MediaTuple{kDefaultVhost, app, stream, ""}) {}
    // Going away also takes the source out of the registry, so a test can drop its last pointer
    // instead of calling unregist. After an earlier unregist this is a second call.
    ~TestSource() override { unregist(); }
    int readerCount() override { return readers; }
    int readers = 0;
};


} // namespace

TEST(RingBuffer, LateReaderStartsAtLastKeyPacket) {
    auto ring = RingBuffer<int>::create();
    ManualPoster poster;
    for (int i = 0; i < 10; ++i) {
        ring->write(i, i % 4 == 0); // keys 0, 4, 8
    }
    // With true the reader is first given the cached packets from the last key on. That is 8 and 9
    // here, although 0 to 7 were written too.
    auto reader = ring->attach(poster.poster(), true);
    std::vector<int> got;
    reader->setReadCB([&](const int &v) {
        got.push_back(v);
        return true;
    });
    // The reader's packets come through the poster, so got is compared only after the queue has
    // run. This run gives the cached packets and the next one the live packet 10.
    poster.runAll();
    ring->write(10, false);
    poster.runAll();
    EXPECT_EQ(got, (std::vector<int>{8, 9, 10}));
    // without the cache a reader waits for the next key packet
    auto fresh = ring->attach(poster.poster(), false);
    std::vector<int> got2;
    fresh->setReadCB([&](const int &v) {
        got2.push_back(v);
        return true;
    });
    // 11 is no key packet, so the fresh reader passes over it and starts at 12. The first reader
    // is still attached and takes both, but got is not looked at again.
    ring->write(11, false);
    ring->write(12, true);
    poster.runAll();
    EXPECT_EQ(got2, (std::vector<int>{12}));
    EXPECT_EQ(ring->readerCount(), 2u);
    // a broken group is offered to no new reader (it waits for the next key packet); readers in it go on
    ring->write(13, false);
    // The group 12, 13 is broken here. The late reader asks for the cache as the first one did,
    // yet gets neither packet. It also passes over 14, which belongs to the broken group, and
    // starts at key 15.
    ring->breakGroup();
    auto late = ring->attach(poster.poster(), true);
    std::vector<int> got3;
    late->setReadCB([&](const int &v) {
        got3.push_back(v);
        return true;
    });
    ring->write(14, false);
    ring->write(15, true);
    poster.runAll();
    EXPECT_EQ(got3, (std::vector<int>{15}));
    // The reader that was inside the group when it broke loses nothing: 14 still reaches it, and
    // 15 follows.
    EXPECT_EQ(got2, (std::vector<int>{12, 13, 14, 15}));
}

TEST(RingBuffer, WithoutReadersOnlyTheLastGroupOfPicturesIsKept) {
    auto ring = RingBuffer<int>::create(8, 64);
    ManualPoster poster;
    auto writeGop = [&](int first) {
        // Each group is four packets with the key first, so cache sizes in this test are multiples
        // of four.
        for (int i = 0; i < 4; ++i) {
            ring->write(first + i, i == 0);
        }
    };
    writeGop(0);
    writeGop(4);
    // Eight packets were written, but with nobody attached the key packet 4 let 0 to 3 go, which
    // leaves 4 to 7.
    EXPECT_EQ(ring->cacheSize(), 4u);
    // a reader keeps the packets before the last key packet for itself
    auto reader = ring->attach(poster.poster(), true);
    writeGop(8);
    // The attached reader holds on to 4 to 7 while 8 to 11 are added, hence eight. The poster's
    // queue is not run in this test, so the reader has taken nothing yet.
    EXPECT_EQ(ring->cacheSize(), 8u);
    reader.reset();
    // The reader has to be gone before this group is written. Key packet 12 then drops all that
    // came before it, and only 12 to 15 remain.
    writeGop(12);
    EXPECT_EQ(ring->cacheSize(), 4u);
}

TEST(RingBuffer, SlowReaderSkipsToKeyThenIsDetached) {
    std::vector<size_t> counts;
    // The callback is told the reader count after a change. The test expects exactly 1 and then 0,
    // so being detached and then being reset must together report a single departure.
    auto ring = RingBuffer<int>::create(4, 16, 2, [&](size_t n) { counts.push_back(n); });
    ManualPoster poster;
    auto reader = ring->attach(poster.poster(), true);
    std::vector<int> got;
    // The pause flag stays true for the whole test, so the reader takes one packet and stops each
    // time it is resumed.
    bool pause = true, detached = false;
    reader->setReadCB([&](const int &v) {
        got.push_back(v);
        // Returning false pauses the reader after the packet in hand, which still counts as taken.
        // That is why got holds 0 after the first run.
        return !pause;
    });
    reader->setDetachCB([&] { detached = true; });
    int next = 0;
    auto writeGop = [&] {
        // The number runs on across groups while the key is the first of each eight, so the key
        // packets are 0, 8, 16, 24 and 32.
        for (int i = 0; i < 8; ++i, ++next) {
            ring->write(next, i == 0);
        }
    };
    writeGop();
    poster.runAll(); // takes 0 then pauses
    writeGop();
    writeGop();
    reader->resume();
    poster.runAll(); // fell behind: jumps to the last key (16), pauses again
    // Packets 1 to 23 were waiting when the reader resumed. It did not go on with 1 but jumped to
    // 16, the newest key, and paused there, so got is 0 and 16. The jump counts as one lag.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], 16);
    EXPECT_EQ(reader->lagCount(), 1u);
    EXPECT_FALSE(detached);
    // Two more groups, 24 to 39, pile up while the reader stands at 16. It has not caught up since
    // its first lag, so the next resume ends in a detach instead of another jump.
    writeGop();
    writeGop();
    reader->resume();
    poster.runAll(); // behind a second time in a row: detached
    EXPECT_TRUE(detached);
    reader.reset();
    EXPECT_EQ(counts, (std::vector<size_t>{1, 0}));
}

TEST(MediaInfo, ParsesUrlsAndRefusesUnsafeNames) {
    // For a refused URL the expected app and stream are empty. The loop compares them in both
    // cases, so a failed parse must not leave half of a name behind.
    struct Case {
        const char *url;
        bool ok;
        const char *app;
        const char *stream;
    } cases[] = {
        {"rtsp://10.0.0.1:554/rtp/34020000001320000001_1?token=x", true, "rtp", "34020000001320000001_1"},
        {"http://h/live/cam.flv", true, "live", "cam.flv"},
        {"rtmp://h/live/../etc", false, "", ""},
        {"rtmp://h/live/a/b", false, "", ""},
        {"rtmp://h/..\x01/b", false, "", ""},
        {"rtmp://h/onlyapp", false, "", ""},
    };
    for (auto &c : cases) {
        MediaInfo info;
        EXPECT_EQ(info.parse(c.url), c.ok) << c.url;
        EXPECT_EQ(info.app, c.app) << c.url;
        EXPECT_EQ(info.stream, c.stream) << c.url;
        // The default vhost is expected for each case, the refused URLs included.
        EXPECT_EQ(info.vhost, kDefaultVhost);
    }
    // The length is given because a string built from the bare literal would end at the null byte
    // and hold just "a". With it the name has three characters, the middle one a null, and must be
    // refused.
    EXPECT_FALSE(isSafeName(std::string("a\0b", 3)));
    // An IPv6 host has colons of its own. The port must be taken from after the closing bracket,
    // and the brackets do not belong to the host.
    MediaInfo v6("rtsp://[::1]:8554/live/cam");
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, 8554);
    MediaInfo v4("rtmp://10.1.2.3:1935/live/cam");
    EXPECT_EQ(v4.host, "10.1.2.3");
    EXPECT_EQ(v4.port, 1935);
}

TEST(Registry, FindsBySchemaOrAnyAndMatchesWildcards) {
    std::vector<std::pair<bool, std::string>> events;
    // Only the address of this variable matters: it is the key under which the listener is added
    // and later removed.
    int tag;
    NoticeCenter::Instance().addListener(&tag, kBroadcastMediaChanged, [&](bool regist, MediaSource &src) {
        events.emplace_back(regist, src.getUrl());
    });
    auto a = std::make_shared<TestSource>("rtsp", "rtp", "s1");
    auto b = std::make_shared<TestSource>("rtmp", "rtp", "s1");
    auto c = std::make_shared<TestSource>("rtsp", "live", "s2");
    a->regist();
    b->regist();
    c->regist();
    EXPECT_EQ(MediaSource::find("rtsp", kDefaultVhost, "rtp", "s1"), a);
    // Both a and b are rtp/s1 and this call names no schema, so either may come back. Only the id
    // is compared.
    EXPECT_EQ(MediaSource::find("", "rtp", "s1")->getId(), "s1");
    EXPECT_EQ(MediaSource::find("ts", kDefaultVhost, "rtp", "s1"), nullptr);
    size_t n = 0;
    // Empty arguments match anything. The app rtp fits a and b whatever their schema, and the
    // schema rtsp below fits a and c whatever their app, so both counts are 2.
    MediaSource::for_each_media([&](const MediaSource::Ptr &) { ++n; }, "", "", "rtp", "");
    EXPECT_EQ(n, 2u);
    n = 0;
    MediaSource::for_each_media([&](const MediaSource::Ptr &) { ++n; }, "rtsp");
    EXPECT_EQ(n, 2u);
    // a replaced source's late unregist does not remove the newer one
    auto a2 = std::make_shared<TestSource>("rtsp", "rtp", "s1");
    // a2 has the same schema, vhost, app and stream as a and takes its place, although a is still
    // alive and was not unregistered.
    a2->regist();
    EXPECT_FALSE(a->unregist());
    EXPECT_EQ(MediaSource::find("rtsp", kDefaultVhost, "rtp", "s1"), a2);
    // This was the last pointer to a2, so its destructor unregisters it. That gives the closing
    // false event checked below.
    a2.reset();
    EXPECT_EQ(MediaSource::find("rtsp", kDefaultVhost, "rtp", "s1"), nullptr);
    // The listener writes to a local vector by reference, so it has to be removed before the test
    // returns.
    NoticeCenter::Instance().delListener(&tag);
    // The registrations of a, b, c and a2 and the going of a2 make five. An ASSERT is used because
    // the next lines read the first and last element, which an empty vector does not have.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0], std::make_pair(true, std::string("rtsp://__defaultVhost__/rtp/s1")));
    EXPECT_EQ(events.back(), std::make_pair(false, std::string("rtsp://__defaultVhost__/rtp/s1")));
    EXPECT_FALSE(a->setupRecord(1, true, "", 0)); // no owner: refused
}

// A listing walks the sources registered when it began, in key order; a registration or an
// unregistration shows in the next listing at once; a listed source its owner lets go of without
// unregistering it is not held for long.
TEST(Registry, ListingFollowsTheRegistryAndLetsGoOfItsSources) {
    // These pointers keep the sources alive, since being registered does not: the last part of the
    // test lets one go and expects it to disappear.
    std::vector<std::shared_ptr<TestSource>> held;
    for (int i = 0; i < 200; ++i) {
        char id[8];
        // The zero padding makes the order of the keys the order of the numbers. Without it "s10"
        // would sort before "s2", and the listing would not match held.
        snprintf(id, sizeof(id), "s%03d", i);
        held.push_back(std::make_shared<TestSource>("rtsp", "walk", id));
        held.back()->regist();
    }
    auto list = [] {
        std::vector<std::string> seen;
        MediaSource::for_each_media([&](const MediaSource::Ptr &src) { seen.push_back(src->getId()); }, "", "", "walk",
                                    "");
        return seen;
    };
    std::vector<std::string> all;
    for (auto &src : held) all.push_back(src->getId());
    std::vector<std::string> seen;
    MediaSource::for_each_media(
        [&](const MediaSource::Ptr &src) {
            seen.push_back(src->getId());
            // The source at 150 leaves while the walk is at 10, well before its turn. This walk
            // must still show it, and the next one must not.
            if (src->getId() == "s010") held[150]->unregist();
        },
        "", "", "walk", "");
    EXPECT_EQ(seen, all);
    all.erase(all.begin() + 150);
    EXPECT_EQ(list(), all);
    held[150]->regist();
    auto added = std::make_shared<TestSource>("rtsp", "walk", "s200");
    added->regist();
    // s150 returns to its old place although it registered last but one, and s200 sorts after
    // s199. The listing follows the keys, not the order of registration.
    all.insert(all.begin() + 150, "s150");
    all.push_back("s200");
    EXPECT_EQ(list(), all);
    // let go of by its owner without an unregist
    std::weak_ptr<TestSource> gone = added;
    added.reset();
    // The registry's own listings may still hold the source for a moment after the owner lets go,
    // so its end is waited for and not expected at once.
    EXPECT_TRUE(waitFor([&] { return gone.expired(); }));
    all.pop_back();
    EXPECT_EQ(list(), all);
    for (auto &src : held) src->unregist();
}

// A source whose reader count is what the calling thread last set.
class PerThreadReaders : public MediaSource {
public:
    PerThreadReaders() : MediaSource("rtsp", MediaTuple{kDefaultVhost, "live", "history", ""}) {}
    int readerCount() override { return readers; }
    // One value per thread: each counting thread sets its own and cannot change what another
    // thread's count returns.
    static thread_local int readers;
};
thread_local int PerThreadReaders::readers = 0;

// The most readers ever counted is kept whichever threads count at once (listings count from
// several pollers).
TEST(Registry, ReaderHistoryKeepsTheMostCountedFromAnyThread) {
    PerThreadReaders source;
    constexpr int kThreads = 4, kCounts = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&source, t] {
            for (int i = 1; i <= kCounts; ++i) {
                // The threads count interleaved values: for i = 1 they report 4, 5, 6 and 7, for i
                // = 2 they report 8 to 11. They keep overtaking each other, so a maximum that is
                // not updated atomically could lose a higher count to a lower one.
                PerThreadReaders::readers = i * kThreads + t;
                // The returned count is not needed. The call is made because counting is what
                // updates the history.
                source.totalReaderCount();
            }
        });
    }
    for (auto &thread : threads) thread.join();
    // The highest count comes from the last thread in its last round: 5000 * 4 + 3 = 20003.
    EXPECT_EQ(source.totalReaderCountHistory(), kCounts * kThreads + kThreads - 1);
}

// An owner that tells its origin type.
class TypedOwner : public MediaSourceEvent {
public:
    explicit TypedOwner(MediaOriginType type) : _type(type) {}
    MediaOriginType getOriginType(MediaSource &) const override { return _type; }

private:
    MediaOriginType _type;
};

// The owner is read from other threads while it changes: each read answers for one of the owners
// set, and the last set (or an owner going away) is what reads see after.
TEST(Registry, OwnerReadWhileItChangesOnAnotherThread) {
    TestSource source("rtsp", "live", "owners");
    auto pull = std::make_shared<TypedOwner>(MediaOriginType::pull);
    auto push = std::make_shared<TypedOwner>(MediaOriginType::rtsp_push);
    std::atomic<bool> done{false};
    std::atomic<int> strange{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                const auto type = source.getOriginType();
                // Unknown is a valid answer as well, because the readers start before the first
                // owner is set. Any other type would mean a read of something that was not an
                // owner.
                if (type != MediaOriginType::pull && type != MediaOriginType::rtsp_push &&
                    type != MediaOriginType::unknown) {
                    ++strange;
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Even rounds set pull and odd rounds push. The last round is 1999, so push is the owner
        // when the loop ends.
        const auto &owner = i % 2 ? push : pull;
        source.setListener(owner);
        source.setListener(owner);  // the same owner again
        EXPECT_EQ(source.getOriginType(), i % 2 ? MediaOriginType::rtsp_push : MediaOriginType::pull);
    }
    done = true;
    // The readers use source and the counters by reference, so they are joined before the counters
    // are checked and the source goes.
    for (auto &thread : readers) thread.join();
    EXPECT_EQ(strange, 0);
    EXPECT_EQ(source.getListener().lock(), push);
    // The source does not keep its owner alive. This drops the last pointer to push, and the type
    // falls back to unknown, not to pull, which was set before it and still lives.
    push.reset();
    EXPECT_EQ(source.getOriginType(), MediaOriginType::unknown);
    EXPECT_EQ(source.getListener().lock(), nullptr);
}

// Every owner set is kept while the source lives: a source whose owner changed a million times goes
// without its going running out of stack.
TEST(Registry, SourceWithALongOwnerHistoryGoes) {
    auto pull = std::make_shared<TypedOwner>(MediaOriginType::pull);
    auto push = std::make_shared<TypedOwner>(MediaOriginType::rtsp_push);
    // A unique_ptr lets the test choose the line on which the source is destroyed.
    auto source = std::make_unique<TestSource>("rtsp", "live", "history");
    for (int i = 0; i < 1000000; ++i) source->setListener(i % 2 ? push : pull);
    EXPECT_EQ(source->getOriginType(), MediaOriginType::rtsp_push);
    // Getting past this line is the check. Freeing a chain of a million entries by one nested call
    // per entry would overflow the stack.
    source.reset();
}

TEST(ProtocolOption, DefaultsAndArgumentLoader) {
    ProtocolOption def;
    EXPECT_FALSE(def.enable_ky);
    EXPECT_TRUE(def.ky_save_path.empty());
    EXPECT_TRUE(def.enable_rtsp && def.enable_rtmp && def.enable_ts && def.enable_fmp4);
    EXPECT_FALSE(def.enable_hls || def.enable_mp4);
    EXPECT_EQ(def.continue_push_ms, 15000u);
    EXPECT_EQ(def.mp4_max_second, 3600u);
    struct Case {
        const char *value;
        // "TRUE" and "1" switch the option on. Other text counts as off, even "yes" or a number
        // other than 1, and so does an empty value.
        bool enable_ky;
    } cases[] = {{"TRUE", true}, {"1", true}, {"yes", false}, {"2", false}, {"", false}};
    for (auto &c : cases) {
        ProtocolOption opt(std::map<std::string, std::string>{
            {"enable_ky", c.value}, {"ky_save_path", "/x"}, {"mp4_max_second", "7"}});
        EXPECT_EQ(opt.enable_ky, c.enable_ky) << c.value;
        // The path given in the arguments is not taken over, whether or not enable_ky was switched
        // on, while mp4_max_second from the same map is.
        EXPECT_TRUE(opt.ky_save_path.empty());
        EXPECT_EQ(opt.mp4_max_second, 7u);
    }
}

TEST(Recorder, PathsPerKind) {
    MediaTuple t{kDefaultVhost, "rtp", "cam01", ""};
    auto exe = exeDir();
    // The expected default path is built by appending to the program's directory, so a missing
    // final slash is added first.
    if (exe.back() != '/') {
        exe += '/';
    }
    // The kinds build their paths differently: ky leaves out the app and ends without a slash, mp4
    // adds "record" and the app and ends with one, and hls names the playlist file itself.
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type_ky, t, "/record"), "/record/cam01");
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type_ky, t, ""), exe + "www/cam01");
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type_mp4, t, "/r"), "/r/record/rtp/cam01/");
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type_hls, t, "/r"), "/r/rtp/cam01/hls.m3u8");
    // A stream name that would climb out of the root is dropped from the path and not cleaned up,
    // so only the root is left.
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type_ky, MediaTuple{"", "", "../../etc", ""}, "/r"), "/r/");
    // For a kind it does not know, the path function answers with an empty string, while
    // createRecorder throws.
    EXPECT_EQ(Recorder::getRecordPath(Recorder::type(2), t, "/r"), "");
    EXPECT_THROW(Recorder::createRecorder(Recorder::type(2), t, ProtocolOption()), std::invalid_argument);
}

class MuxerTest : public ::testing::Test {
protected:
    // The configuration is shared by the whole process. The short wait keeps these tests quick,
    // and TearDown puts 10000 back for the tests that follow.
    void SetUp() override { mINI::Instance().set(General::kWaitTrackReadyMS, "300"); }
    void TearDown() override { mINI::Instance().set(General::kWaitTrackReadyMS, "10000"); }
};

TEST_F(MuxerTest, RegistersWhenReadyAndLateReaderStartsAtKeyFrame) {
    auto frames = testutil::readFrames(testutil::h264AacTs());
    std::promise<std::string> registered;
    int tag;
    std::atomic<bool> once{false};
    NoticeCenter::Instance().addListener(&tag, kBroadcastMediaChanged, [&](bool regist, MediaSource &src) {
        // A promise may be set only once and a second set_value throws, so just the first
        // registration of dev1 is let through.
        if (regist && src.getId() == "dev1" && !once.exchange(true)) {
            auto tracks = src.getTracks(true);
            registered.set_value(src.getSchema() + ":" + std::to_string(tracks.size()));
        }
    });
    ProtocolOption opt;
    opt.add_mute_audio = false;
    auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "live", "dev1", ""}, 0, opt);
    dev->addTrack(makeTrack(CodecH264));
    dev->addTrack(makeTrack(CodecAAC));
    dev->addTrackCompleted();
    // Half of the frames are enough for both tracks to become ready. The other half is kept for
    // the reader that joins in mid-stream.
    for (size_t i = 0; i < frames.size() / 2; ++i) {
        dev->inputFrame(frames[i]);
    }
    // The future may be fetched after the event has fired, because the promise keeps its value.
    auto fut = registered.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), "ts:2");
    NoticeCenter::Instance().delListener(&tag);

    // a reader of the frame ring attached mid-stream starts at a key frame
    std::promise<Frame::Ptr> first;
    std::atomic<bool> got{false};
    std::atomic<uint64_t> last_video_dts{0};
    RingBuffer<Frame::Ptr>::RingReader::Ptr reader;
    auto poller = dev->getOwnerPoller();
    // The ring is attached to on the stream's owner poller. The task uses locals by reference,
    // which holds because the test waits below for the frame it delivers.
    poller->async([&]() {
        reader = dev->getFrameRing()->attach([poller](std::function<void()> t) { poller->async(std::move(t), false); });
        reader->setReadCB([&](const Frame::Ptr &f) {
            // Audio is passed over, so the frame handed to the promise is the first picture this
            // reader got, which must be a key frame.
            if (f->getTrackType() == TrackVideo) {
                last_video_dts = f->dts();
                if (!got.exchange(true)) {
                    first.set_value(f);
                }
            }
            return true;
        });
    });
    for (size_t i = frames.size() / 2; i < frames.size(); ++i) {
        dev->inputFrame(frames[i]);
    }
    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(f.get()->keyFrame());
    auto src = MediaSource::find("ts", kDefaultVhost, "live", "dev1");
    ASSERT_TRUE(src);
    // the source's stamp is that of the newest picture
    EXPECT_TRUE(waitFor([&] { return last_video_dts > 0 && src->getTimeStamp(TrackVideo) == last_video_dts; }));
    EXPECT_GT(src->getTimeStamp(TrackAudio), 0u);
    EXPECT_EQ(src->getTimeStamp(TrackInvalid), 0u);
    EXPECT_EQ(src->totalReaderCount(), 1); // the frame ring reader
    EXPECT_FALSE(src->setupRecord(2, true, "", 0));
    EXPECT_TRUE(src->setupRecord(1, true, "", 0)); // kind known, no MP4 recorder plugged in
    EXPECT_FALSE(src->isRecording(1));
    // The reader is released on the poller that runs its callback, and the wait below makes sure
    // this has happened before the locals it uses are gone.
    poller->async([&]() { reader.reset(); });
    ASSERT_TRUE(waitFor([&] { return src->totalReaderCount() == 0; }));
    src.reset();
    dev.reset();
    ASSERT_TRUE(waitFor([] { return !MediaSource::find("ts", kDefaultVhost, "live", "dev1"); }));
}

TEST_F(MuxerTest, TrackThatNeverBecomesReadyIsDropped) {
    auto frames = testutil::readFrames(testutil::h264AacTs());
    ProtocolOption opt;
    opt.add_mute_audio = false;
    auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "live", "dev2", ""}, 0, opt);
    dev->addTrack(makeTrack(CodecH264));
    dev->addTrack(makeTrack(CodecAAC)); // no AAC frames will come
    dev->addTrackCompleted();
    for (auto &f : frames) {
        if (f->getTrackType() == TrackVideo) {
            dev->inputFrame(f);
            // Spacing the pictures by 10 ms lets the 300 ms wait for the missing AAC track pass
            // while the stream is being fed.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(waitFor([] { return bool(MediaSource::find("ts", kDefaultVhost, "live", "dev2")); }));
    auto src = MediaSource::find("ts", kDefaultVhost, "live", "dev2");
    auto tracks = src->getTracks(false);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->getCodecId(), CodecH264);
    // a visit sees the owner's own pointer: no copy of the list, so no count taken on the track
    size_t visited = 0;
    const long held = tracks[0].use_count();
    src->forEachTrack(false, [&](const Track::Ptr &track) {
        ++visited;
        EXPECT_EQ(track.get(), tracks[0].get());
        EXPECT_EQ(track.use_count(), held);
    });
    EXPECT_EQ(visited, 1u);
}

TEST(NoneReader, EventAfterDelayWhenLastReaderLeaves) {
    mINI::Instance().set(General::kStreamNoneReaderDelayMS, "100");
    auto src = std::make_shared<TestSource>("rtsp", "live", "nr");
    std::atomic<int> fired{0};
    int tag;
    NoticeCenter::Instance().addListener(&tag, kBroadcastStreamNoneReader, [&](MediaSource &s) {
        if (s.getId() == "nr") {
            ++fired;
        }
    });
    src->readers = 1;
    src->onReaderChanged(1);
    // 250 ms is well over the configured delay of 100 ms, so an event wrongly raised for a source
    // that has a reader would have shown by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(fired, 0);
    src->readers = 0;
    src->onReaderChanged(0);
    EXPECT_TRUE(waitFor([&] { return fired == 1; }));
    NoticeCenter::Instance().delListener(&tag);
    mINI::Instance().set(General::kStreamNoneReaderDelayMS, "20000");
}

namespace {
// The owner of a stream: what the whole stream counted when a reader came or went.
struct CountingOwner : MediaSourceEvent {
    void onReaderChanged(MediaSource &sender, int size) override {
        {
            std::lock_guard<std::mutex> lck(mtx);
            changes.emplace_back(size, sender.totalReaderCount());
        }
        // The default handling still runs, and outside the lock, so it does not hold up a thread
        // calling taken().
        MediaSourceEvent::onReaderChanged(sender, size);
    }
    // Returns a copy made under the lock, so the caller can look at it while further changes are
    // added.
    std::vector<std::pair<int, int>> taken() {
        std::lock_guard<std::mutex> lck(mtx);
        return changes;
    }
    std::mutex mtx;
    std::vector<std::pair<int, int>> changes;  // (readers of the sender, readers of the stream)
};
}  // namespace

// A frame reader (the RTP sender) that leaves a stream still played over TS leaves it open; the
// stream ends only when its last reader, of either kind, leaves.
TEST_F(MuxerTest, FrameReaderLeavingKeepsAStreamOthersRead) {
    mINI::Instance().set(General::kStreamNoneReaderDelayMS, "50");
    auto frames = testutil::readFrames(testutil::h264AacTs());
    ProtocolOption opt;
    opt.add_mute_audio = false;
    auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "live", "shared", ""}, 0, opt);
    auto owner = std::make_shared<CountingOwner>();
    dev->setMediaListener(owner);
    std::atomic<int> none{0};
    int tag;
    NoticeCenter::Instance().addListener(&tag, kBroadcastStreamNoneReader, [&](MediaSource &s) {
        if (s.getId() == "shared") {
            ++none;
        }
    });
    dev->addTrack(makeTrack(CodecH264));
    dev->addTrack(makeTrack(CodecAAC));
    dev->addTrackCompleted();
    for (auto &f : frames) {
        dev->inputFrame(f);
    }
    ASSERT_TRUE(waitFor([] { return bool(MediaSource::find("ts", kDefaultVhost, "live", "shared")); }));
    auto ts =
        std::dynamic_pointer_cast<RingSource<Buffer::Ptr>>(MediaSource::find("ts", kDefaultVhost, "live", "shared"));
    ASSERT_TRUE(ts);

    auto poller = dev->getOwnerPoller();
    auto poster = [poller](std::function<void()> t) { poller->async(std::move(t), false); };
    RingSource<Buffer::Ptr>::Ring::RingReader::Ptr player;
    MultiMediaSourceMuxer::FrameRing::RingReader::Ptr sender;
    // Runs a step on the owner poller and returns when it is done, so the step may use the test's
    // locals. Calling it from that poller would block forever, as the thread would wait for its
    // own task.
    auto on_poller = [&](const std::function<void()> &step) {
        std::promise<void> done;
        poller->async([&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    };
    // Waits until more than n changes were recorded. Waiting after each step fixes the order of
    // the entries: 0 is the player coming, 1 the sender coming, 2 the sender leaving and 3 the
    // player leaving.
    auto changes_after = [&](size_t n) { return waitFor([&] { return owner->taken().size() > n; }); };

    on_poller([&] { player = ts->getRing()->attach(poster); });
    ASSERT_TRUE(changes_after(0));
    on_poller([&] { sender = dev->getFrameRing()->attach(poster); });
    ASSERT_TRUE(changes_after(1));
    on_poller([&] { sender.reset(); });
    ASSERT_TRUE(changes_after(2));
    // the sender's ring has no reader left, the stream one
    EXPECT_EQ(owner->taken()[2], std::make_pair(0, 1));

    // the player leaves last: the stream has none
    on_poller([&] { player.reset(); });
    EXPECT_TRUE(waitFor([&] { return none == 1; }));
    EXPECT_EQ(owner->taken()[3], std::make_pair(0, 0));
    // a stream read by a frame reader alone ends when it leaves
    on_poller([&] { sender = dev->getFrameRing()->attach(poster); });
    on_poller([&] { sender.reset(); });
    EXPECT_TRUE(waitFor([&] { return none == 2; }));
    EXPECT_EQ(owner->taken().back(), std::make_pair(0, 0));

    NoticeCenter::Instance().delListener(&tag);
    mINI::Instance().set(General::kStreamNoneReaderDelayMS, "20000");
}

namespace {
// Does nothing with data or errors. It is there because findAsync is called on behalf of a
// session.
class IdleSession : public toolkit::Session {
public:
    using Session::Session;
    void onRecv(const toolkit::Buffer::Ptr &) override {}
    void onError(const toolkit::SockException &) override {}
};
} // namespace

TEST(Registry, FindAsyncWaitsForRegistrationAfterNotFoundEvent) {
    auto poller = EventPollerPool::Instance().getPoller();
    auto session = std::make_shared<IdleSession>(toolkit::Socket::createSocket(poller));
    MediaInfo info("ts://127.0.0.1/live/later");
    info.schema = "ts";
    std::atomic<int> not_found{0};
    int tag;
    NoticeCenter::Instance().addListener(&tag, kBroadcastNotFoundStream,
                                         [&](const MediaInfo &i, toolkit::SockInfo &, const std::function<void()> &) {
                                             // The comparison adds 1 for the awaited stream and 0
                                             // for others, so searches for other streams do not
                                             // disturb the count.
                                             not_found += i.stream == "later";
                                         });
    std::promise<MediaSource::Ptr> found;
    MediaSource::findAsync(info, session, [&](const MediaSource::Ptr &src) { found.set_value(src); });
    // Checked without waiting: the event has to be raised before findAsync returns. The source is
    // registered only after this, so it cannot have been found straight away.
    EXPECT_EQ(not_found, 1);
    auto src = std::make_shared<TestSource>("ts", "live", "later");
    src->regist();
    auto f = found.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(f.get(), src);
    NoticeCenter::Instance().delListener(&tag);
}

TEST_F(MuxerTest, StreamWithoutAudioGetsSilentAac) {
    auto frames = testutil::readFrames(testutil::h264SlicesTs());
    ProtocolOption opt; // add_mute_audio is on by default
    ASSERT_TRUE(opt.add_mute_audio);
    auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "live", "mute", ""}, 0, opt);
    dev->addTrack(makeTrack(CodecH264));
    dev->addTrackCompleted();
    std::atomic<size_t> audio{0};
    RingBuffer<Frame::Ptr>::RingReader::Ptr reader;
    auto poller = dev->getOwnerPoller();
    // The reader is attached before any frame is fed, so the silent audio is counted from the
    // start.
    poller->async([&]() {
        reader = dev->getFrameRing()->attach([poller](std::function<void()> t) { poller->async(std::move(t), false); });
        reader->setReadCB([&](const Frame::Ptr &f) {
            audio += f->getCodecId() == CodecAAC;
            return true;
        });
    });
    for (auto &f : frames) {
        dev->inputFrame(f);
    }
    ASSERT_TRUE(waitFor([] { return bool(MediaSource::find("ts", kDefaultVhost, "live", "mute")); }));
    auto tracks = MediaSource::find("ts", kDefaultVhost, "live", "mute")->getTracks(true);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[1]->getCodecId(), CodecAAC);
    // about 2 s of silence at 1024 samples per frame and 8 kHz
    EXPECT_TRUE(waitFor([&] { return audio >= 12; }));
    std::atomic<bool> released{false};
    poller->async([&]() {
        reader.reset();
        released = true;
    });
    // The reader's callback writes to a local counter, so the test does not return before the
    // poller has released the reader.
    ASSERT_TRUE(waitFor([&] { return released.load(); }));
}

TEST(StampKeeper, StartsAtZeroAndBridgesJumps) {
    StampKeeper keeper;
    struct Step {
        uint64_t in_dts, in_pts, dts, pts;
    } steps[] = {
        {100000, 100080, 0, 80},   // starts at 0, pts keeps its distance
        {100040, 100040, 40, 40},  //
        {100080, 100080, 80, 80},  //
        {50, 50, 120, 120},        // back in time: goes on by the last step
        {90, 90, 160, 160},        //
        {900000, 900000, 200, 200} // far ahead: the same
    };
    // The keeper carries its state from row to row, so the order matters. The last regular step is
    // 40: going from 100080 back to 50 gives 80 + 40 = 120, 90 follows normally with 160, and the
    // leap to 900000 gives 160 + 40 = 200.
    for (auto &s : steps) {
        uint64_t dts, pts;
        keeper.revise(s.in_dts, s.in_pts, dts, pts);
        EXPECT_EQ(dts, s.dts) << s.in_dts;
        EXPECT_EQ(pts, s.pts) << s.in_dts;
    }
}

// What a stream list reads (the track list and each track's figures) may be read from any thread
// while the owner poller feeds the stream; the ThreadSanitizer pass checks it.
TEST_F(MuxerTest, TrackFiguresReadFromAnotherThreadWhileFed) {
    auto frames = testutil::readFrames(testutil::h264AacTs());
    ProtocolOption opt;
    opt.add_mute_audio = false;
    auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "live", "dev_figures", ""}, 0, opt);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> seen_frames{0};
    std::atomic<int> seen_width{0}, seen_rate{0};
    // Plays the part of a listing: it reads the figures over and over on its own thread and leaves
    // the latest ones in atomics for the test to check.
    std::thread lister([&] {
        while (!done) {
            MediaSource::for_each_media([&](const MediaSource::Ptr &src) {
                uint64_t frames_now = 0;
                for (auto &t : src->getTracks(false)) {
                    frames_now += t->getFrames() + t->getVideoKeyFrames() + t->getVideoGopSize() + t->getVideoGopInterval();
                    (void)t->ready();
                    if (auto v = std::dynamic_pointer_cast<VideoTrack>(t)) {
                        seen_width = v->getVideoWidth() + v->getVideoHeight() * 0 + int(v->getVideoFps() * 0);
                    } else if (auto a = std::dynamic_pointer_cast<AudioTrack>(t)) {
                        seen_rate = a->getAudioSampleRate() + a->getAudioChannel() * 0;
                    }
                }
                seen_frames = frames_now;
            }, "", kDefaultVhost, "live", "dev_figures");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    dev->addTrack(makeTrack(CodecH264));
    dev->addTrack(makeTrack(CodecAAC));
    dev->addTrackCompleted();
    for (auto &f : frames) {
        dev->inputFrame(f);
        // The short pause spreads the feeding out, so that many listings fall between and during
        // the frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waitFor([&] { return seen_width == 320 && seen_rate == 8000 && seen_frames > frames.size() / 2; }));
    done = true;
    // The lister uses the test's locals by reference and would go on until done is set, so it is
    // joined before the stream is taken down.
    lister.join();
    dev.reset();
    ASSERT_TRUE(waitFor([] { return !MediaSource::find("ts", kDefaultVhost, "live", "dev_figures"); }));
}

// Whether a listing runs on a stream's owner poller (it reads loss figures only there): the muxer's
// poller, or its delegate's when the delegate names one.
TEST_F(MuxerTest, OnOwnerPollerFollowsTheDelegatesPoller) {
    class PollerOwner : public MediaSourceEvent {
    public:
        explicit PollerOwner(EventPoller::Ptr poller) : _poller(std::move(poller)) {}
        EventPoller::Ptr getOwnerPoller(MediaSource &) override { return _poller; }

    private:
        EventPoller::Ptr _poller;
    };
    auto muxer = std::make_shared<MultiMediaSourceMuxer>(MediaTuple{kDefaultVhost, "live", "owner_poller", ""});
    // No frame is fed in this test. The G711A track is made with its sample rate, channels and
    // sample bits, and the source registers on that alone.
    muxer->addTrack(makeTrack(CodecG711A, 8000, 1, 16));
    muxer->addTrackCompleted();
    MediaSource::Ptr source;
    // The assignment inside the condition keeps the source that was found, so no second search is
    // needed.
    ASSERT_TRUE(waitFor([&] { return (source = MediaSource::find("ts", kDefaultVhost, "live", "owner_poller")) != nullptr; }));
    // Asks the question on the given poller's thread and waits for the answer, so it must not be
    // called from that poller itself.
    auto on = [&](const EventPoller::Ptr &poller) {
        std::promise<bool> answer;
        poller->async([&] { answer.set_value(source->owner().onOwnerPoller()); }, false);
        return answer.get_future().get();
    };
    const auto muxer_poller = muxer->getOwnerPoller();
    // The test's own thread is no poller of this stream, so the answer here is no.
    EXPECT_FALSE(source->owner().onOwnerPoller());
    EXPECT_TRUE(on(muxer_poller));

    auto delegate_poller = EventPoller::create("delegate");
    auto delegate = std::make_shared<PollerOwner>(delegate_poller);
    // From here on the delegate's poller is the owner. The muxer's own, which answered yes a
    // moment ago, must now answer no.
    muxer->setMediaListener(delegate);
    EXPECT_TRUE(on(delegate_poller));
    EXPECT_FALSE(on(muxer_poller));
    muxer.reset();
    // The test's pointer would keep the source alive after the muxer has gone, so it is dropped
    // before the wait for the source to disappear.
    source.reset();
    ASSERT_TRUE(waitFor([] { return !MediaSource::find("ts", kDefaultVhost, "live", "owner_poller"); }));
}
