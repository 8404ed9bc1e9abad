// The archive recorder inside a stream's muxer: made by the protocol option or on request, counted
// as a reader, started and stopped through the stream's sources.
#include "ArchiveCheck.h"
#include "TestUtil.h"

#include "mediakit/Common/Device.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/Stamp.h"
#include "mediakit/Outputs.h"
#include "mediakit/Record/KyRecorder.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

using namespace mediakit;
using namespace archivecheck;
namespace fs = std::filesystem;

namespace {

// A recorder of kind 0 or 1 that only notes when it was made.
class NotedRecorder : public ProtocolOutput {
public:
    bool addTrack(const Track::Ptr &) override { return true; }
    void resetTracks() override {}
    bool inputFrame(const Frame::Ptr &) override { return true; }
    void setListener(const std::weak_ptr<MediaSourceEvent> &) override {}
    int readerCount() override { return 0; }
};

class ArchiveMuxer : public ::testing::Test {
protected:
    void SetUp() override {
        installOutputs();
        toolkit::mINI::Instance().set(General::kWaitTrackReadyMS, "300");
        frames = testutil::readFrames(testutil::h264AacTs());
        dir =
            testutil::tempPath("muxer_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
    }
    void TearDown() override {
        toolkit::mINI::Instance().set(General::kWaitTrackReadyMS, "10000");
        fs::remove_all(dir);
    }
    DevChannel::Ptr stream(const std::string &id, bool enable_ky, bool tracks = true) {
        ProtocolOption option;
        option.add_mute_audio = false;
        option.enable_ky = enable_ky;
        auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "rtp", id, ""}, 0, option);
        if (tracks) {
            addTracks(dev);
        }
        return dev;
    }
    void addTracks(const DevChannel::Ptr &dev) {
        dev->addTrack(makeTrack(CodecH264));
        dev->addTrack(makeTrack(CodecAAC, 8000, 1));
        dev->addTrackCompleted();
    }
    // Two seconds of frames from offset_ms; waits until the stream's poller has taken them.
    void feed(const DevChannel::Ptr &dev, uint64_t offset_ms) {
        for (auto &f : frames) {
            dev->inputFrame(std::make_shared<FrameStamp>(f, f->dts() + offset_ms, f->pts() + offset_ms));
        }
        sync(dev);
    }
    static void sync(const DevChannel::Ptr &dev) {
        std::promise<void> done;
        dev->getOwnerPoller()->async([&] { done.set_value(); }, false);
        done.get_future().wait();
    }
    MediaSource::Ptr source(const std::string &id) {
        testutil::waitFor([&] { return bool(MediaSource::find("ts", kDefaultVhost, "rtp", id)); });
        return MediaSource::find("ts", kDefaultVhost, "rtp", id);
    }
    bool record(const MediaSource::Ptr &src, int kind, bool start, const std::string &path) {
        std::promise<bool> done;
        src->getOwnerPoller()->async([&] { done.set_value(src->setupRecord(kind, start, path, 1)); });
        return done.get_future().get();
    }

    std::vector<Frame::Ptr> frames;
    std::string dir;
};

}  // namespace

// protocol.enable_ky makes the archive between the HLS and the MP4 recorder; it counts as a reader.
TEST_F(ArchiveMuxer, ConfiguredArchiveCountsAsAReader) {
    std::vector<int> made;
    Recorder::registerFactory(Recorder::type_hls, [&](const MediaTuple &, const ProtocolOption &) {
        made.push_back(0);
        return std::make_shared<NotedRecorder>();
    });
    Recorder::registerFactory(Recorder::type_mp4, [&](const MediaTuple &, const ProtocolOption &) {
        made.push_back(1);
        return std::make_shared<NotedRecorder>();
    });
    Recorder::registerFactory(Recorder::type_ky, [&made, dir = dir](const MediaTuple &t, const ProtocolOption &o) {
        made.push_back(99);
        auto option = o;
        option.ky_save_path = dir;
        return KyRecorder::create(t, option);
    });
    ProtocolOption option;
    option.enable_hls = option.enable_ky = option.enable_mp4 = true;
    option.add_mute_audio = false;
    auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "rtp", "conf", ""}, 0, option);
    installOutputs();
    EXPECT_EQ(made, (std::vector<int>{0, 99, 1}));
    addTracks(dev);
    feed(dev, 0);
    auto src = source("conf");
    ASSERT_TRUE(src);
    EXPECT_TRUE(src->isRecording(Recorder::type_ky));
    EXPECT_EQ(src->totalReaderCount(), 1);  // nobody plays: the archive alone
    // an archive recorder keeps the stream wanted
    EXPECT_TRUE(dev->isEnabled());
    EXPECT_FALSE(record(src, 2, true, ""));
    src.reset();
    dev.reset();
    EXPECT_EQ(files(dir + "/conf", ".m3u8").size(), 1u);
}

// Starts and stops on request: twice is harmless, a stop then a start moves the root, another root
// while one runs is logged, tracks that become ready later reach the recorder.
TEST_F(ArchiveMuxer, StartStopAndRoots) {
    LogCapture log;
    auto dev = stream("req", false, false);
    dev->inputFrame(frames[0]);
    sync(dev);
    auto src = MediaSource::find(kDefaultVhost, "rtp", "req");
    EXPECT_FALSE(src);  // no tracks yet: nothing registered to ask through
    addTracks(dev);
    feed(dev, 0);
    src = source("req");
    ASSERT_TRUE(src);
    struct Step {
        bool start;
        const char *root;
        bool recording;
    } steps[] = {
        {true, "a", true}, {true, "b", true}, {false, "", false}, {false, "", false}, {true, "b", true},
    };
    uint64_t offset = 2000;
    for (auto &s : steps) {
        EXPECT_TRUE(record(src, Recorder::type_ky, s.start, s.start ? dir + "/" + s.root : ""));
        EXPECT_EQ(src->isRecording(Recorder::type_ky), s.recording);
        feed(dev, offset);
        offset += 2000;
    }
    EXPECT_EQ(log.count("archive of "), 1u);
    src.reset();
    dev.reset();
    for (auto root : {"a", "b"}) {
        auto lists = files(dir + "/" + root + "/req", ".m3u8");
        ASSERT_EQ(lists.size(), 1u) << root;
        auto list = checkPlaylist(lists[0]);
        EXPECT_FALSE(list.entries.empty());
        for (auto &e : list.entries) {
            checkSegment(fs::path(lists[0]).parent_path() / e, true);
        }
    }
}

// A recorder started before the tracks are ready gets them when they are.
TEST_F(ArchiveMuxer, LateTracksReachTheRecorder) {
    auto dev = stream("late", false, false);
    // the stream's muxer is asked directly: no source registers before the tracks are ready
    std::promise<bool> started;
    dev->getOwnerPoller()->async([&] {
        class Asker : public MediaSource {
        public:
            Asker() : MediaSource("x", MediaTuple{kDefaultVhost, "rtp", "late", ""}) {}
            int readerCount() override { return 0; }
        };
        auto asker = std::make_shared<Asker>();
        started.set_value(dev->setupRecord(*asker, Recorder::type_ky, true, dir, 0));
    });
    ASSERT_TRUE(started.get_future().get());
    addTracks(dev);
    feed(dev, 0);
    feed(dev, 2000);
    dev.reset();
    auto lists = files(dir + "/late", ".m3u8");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_GT(countPackets(lists[0], "v:0"), 0u);
    EXPECT_GT(countPackets(lists[0], "a:0"), 0u);
}

// Stopping the archive of a stream nobody else reads leaves it without readers, as the stream's
// no-reader handling has to hear.
TEST_F(ArchiveMuxer, StopOfTheOnlyReaderReportsNoReaders) {
    toolkit::mINI::Instance().set(General::kStreamNoneReaderDelayMS, "100");
    Recorder::registerFactory(Recorder::type_ky, [dir = dir](const MediaTuple &t, const ProtocolOption &o) {
        auto option = o;
        option.ky_save_path = dir;
        return KyRecorder::create(t, option);
    });
    auto dev = stream("only", true);
    feed(dev, 0);
    auto src = source("only");
    ASSERT_TRUE(src);
    std::atomic<int> none{0};
    int tag;
    toolkit::NoticeCenter::Instance().addListener(&tag, kBroadcastStreamNoneReader, [&](MediaSource &s) {
        if (s.getId() == "only") {
            ++none;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(none, 0);
    EXPECT_TRUE(record(src, Recorder::type_ky, false, ""));
    EXPECT_TRUE(testutil::waitFor([&] { return none > 0; }, 3000));
    toolkit::NoticeCenter::Instance().delListener(&tag);
    toolkit::mINI::Instance().set(General::kStreamNoneReaderDelayMS, "20000");
}
