// The MP4 recorder inside a stream's muxer: files read by ffprobe and ffmpeg, written hidden and
// renamed, announced, cut at key frames; a slow writer and a failing disk never stop the stream.
#include "TestUtil.h"

#include "mediakit/Common/Device.h"
#include "mediakit/Common/RecordInfo.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/Stamp.h"
#include "mediakit/Outputs.h"
#include "mediakit/Record/MP4Recorder.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"
#include "toolkit/Util/util.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

using namespace mediakit;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string &video, const std::string &audio, int seconds,
                    const std::string &size = "320x240") {
    std::string vcodec =
        video == "h265" ? "libx265 -x265-params keyint=25:bframes=0:log-level=error" : "libx264 -g 25 -bf 0";
    std::string acodec = audio == "aac" ? "aac" : audio == "pcma" ? "pcm_alaw" : "pcm_mulaw";
    return testutil::fixture(video + "_" + audio + "_" + std::to_string(seconds) + "_" + size + ".mkv",
                             "-f lavfi -i testsrc=size=" + size +
                                 ":rate=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=8000 -t " +
                                 std::to_string(seconds) + " -c:v " + vcodec + " -pix_fmt yuv420p -c:a " + acodec +
                                 " -ar 8000 -ac 1 -f matroska");
}

// Every finished MP4 announced while it lives.
class RecordEvents {
public:
    RecordEvents() {
        toolkit::NoticeCenter::Instance().addListener(this, kBroadcastRecordMP4, [this](const RecordInfo &info) {
            std::lock_guard<std::mutex> lck(_mtx);
            _infos.push_back(info);
        });
    }
    ~RecordEvents() { toolkit::NoticeCenter::Instance().delListener(this); }
    std::vector<RecordInfo> infos() {
        std::lock_guard<std::mutex> lck(_mtx);
        return _infos;
    }
    bool waitFor(size_t n) {
        return testutil::waitFor([&] { return infos().size() >= n; }, 15000);
    }

private:
    std::mutex _mtx;
    std::vector<RecordInfo> _infos;
};

// Holds the writer that announces the first file while it lives, or until end().
class WriterHold {
public:
    WriterHold() {
        toolkit::NoticeCenter::Instance().addListener(
            this, kBroadcastRecordMP4, [released = _released, held = _held](const RecordInfo &) {
                if (!held->exchange(true)) released.wait();
            });
    }
    ~WriterHold() { end(); }
    void end() {
        if (_ended) return;
        _ended = true;
        _release.set_value();
        toolkit::NoticeCenter::Instance().delListener(this);
    }

private:
    std::promise<void> _release;
    std::shared_future<void> _released = _release.get_future().share();
    std::shared_ptr<std::atomic<bool>> _held = std::make_shared<std::atomic<bool>>(false);
    bool _ended = false;
};

class MP4RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        installOutputs();
        toolkit::mINI::Instance().set(General::kWaitTrackReadyMS, "300");
        dir = testutil::tempPath("mp4_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
    }
    void TearDown() override {
        toolkit::mINI::Instance().set(General::kWaitTrackReadyMS, "10000");
        fs::remove_all(dir);
    }

    // A stream with only the MP4 recorder, fed with the frames of a file.
    DevChannel::Ptr stream(const std::string &id, size_t max_second, const std::vector<Frame::Ptr> &frames) {
        ProtocolOption option;
        option.add_mute_audio = false;
        option.enable_rtsp = option.enable_rtmp = option.enable_ts = option.enable_fmp4 = false;
        option.enable_mp4 = true;
        option.mp4_save_path = dir;
        option.mp4_max_second = max_second;
        auto dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "rtp", id, ""}, 0, option);
        for (auto type : {TrackVideo, TrackAudio}) {
            for (auto &f : frames) {
                if (f->getTrackType() == type) {
                    dev->addTrack(makeTrack(f->getCodecId(), 8000, 1));
                    break;
                }
            }
        }
        dev->addTrackCompleted();
        feed(dev, frames, 0);
        return dev;
    }
    static void feed(const DevChannel::Ptr &dev, const std::vector<Frame::Ptr> &frames, uint64_t offset_ms) {
        for (auto &f : frames) {
            dev->inputFrame(std::make_shared<FrameStamp>(f, f->dts() + offset_ms, f->pts() + offset_ms));
        }
        dev->flush();  // the last picture too
        std::promise<void> done;
        dev->getOwnerPoller()->async([&] { done.set_value(); }, false);
        done.get_future().wait();
    }
    // The stream's MP4 directory: record/rtp/<id>/ below the save path.
    std::string streamDir(const std::string &id) const { return dir + "/record/rtp/" + id + "/"; }
    static std::vector<std::string> names(const std::string &day) {
        std::vector<std::string> out;
        if (fs::exists(day)) {
            for (auto &e : fs::directory_iterator(day)) out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir;
};

TEST_F(MP4RecorderTest, FilesOfEachCodecPairPlayWholeAndAreAnnounced) {
    struct Case {
        std::string video, audio, vcodec, acodec;
    };
    const Case cases[] = {
        {"h264", "aac", "h264", "aac"},
        {"h264", "pcma", "h264", "pcm_alaw"},
        {"h264", "pcmu", "h264", "pcm_mulaw"},
        {"h265", "aac", "hevc", "aac"},
    };
    RecordEvents events;
    size_t announced = 0;
    for (const auto &c : cases) {
        const std::string id = c.video + "_" + c.audio;
        auto frames = testutil::readFrames(fixture(c.video, c.audio, 3));
        ASSERT_FALSE(frames.empty());
        auto dev = stream(id, 0, frames);
        const std::string day = streamDir(id) + toolkit::getTimeStr("%Y-%m-%d") + "/";
        // written under a hidden name while the recording runs
        ASSERT_TRUE(testutil::waitFor([&] { return names(day).size() == 1; })) << id;
        EXPECT_EQ(names(day)[0][0], '.') << id;
        dev.reset();  // stopping finishes the file

        ASSERT_TRUE(events.waitFor(++announced)) << id;
        const auto info = events.infos().back();
        const auto listed = names(day);
        ASSERT_EQ(listed.size(), 1u) << id;
        EXPECT_NE(listed[0][0], '.');
        EXPECT_EQ(info.file_name, listed[0]);
        EXPECT_EQ(info.file_path, day + listed[0]);
        EXPECT_EQ(info.folder, streamDir(id));
        EXPECT_EQ(info.url, "record/rtp/" + id + "/" + toolkit::getTimeStr("%Y-%m-%d") + "/" + listed[0]);
        EXPECT_EQ(info.app, "rtp");
        EXPECT_EQ(info.stream, id);
        EXPECT_EQ(info.vhost, kDefaultVhost);
        EXPECT_EQ(info.file_size, fs::file_size(info.file_path));
        EXPECT_NEAR(info.time_len, 3.0, 0.2) << id;
        EXPECT_LE(std::abs(::time(nullptr) - info.start_time), 10);

        auto probe = testutil::probe(info.file_path, "-show_format");
        ASSERT_EQ(probe["streams"].size(), 2u) << id;
        EXPECT_EQ(probe["streams"][0]["codec_name"].asString(), c.vcodec) << id;
        EXPECT_EQ(probe["streams"][1]["codec_name"].asString(), c.acodec) << id;
        EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), 3.0, 0.2) << id;
        EXPECT_EQ(
            testutil::run("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets "
                          "-of csv=p=0 " +
                          info.file_path + " | grep -qx 75"),
            0)
            << id;
        // decodes whole
        EXPECT_EQ(testutil::run("ffmpeg -nostdin -v error -xerror -i " + info.file_path + " -f null - 2>&1"), 0) << id;
    }
}

TEST_F(MP4RecorderTest, FilesAreCutAtTheFirstKeyFrameAfterTheLimit) {
    RecordEvents events;
    auto frames = testutil::readFrames(fixture("h264", "aac", 5));
    auto dev = stream("cut", 2, frames);  // key frames every second
    dev.reset();
    ASSERT_TRUE(events.waitFor(3));
    auto infos = events.infos();
    ASSERT_EQ(infos.size(), 3u);
    const double lengths[] = {2, 2, 1};
    for (size_t i = 0; i < infos.size(); ++i) {
        auto probe =
            testutil::probe(infos[i].file_path, "-show_format -show_frames -select_streams v -read_intervals %+#1");
        EXPECT_NEAR(std::stod(probe["format"]["duration"].asString()), lengths[i], 0.2) << i;
        EXPECT_EQ(probe["frames"][0]["key_frame"].asInt(), 1) << i;  // each file starts on a key frame
        if (i > 0) {
            EXPECT_LT(infos[i - 1].file_name, infos[i].file_name);  // names sort by start time
        }
    }
}

TEST_F(MP4RecorderTest, AFullQueueDropsToTheNextKeyFrameAndTheFileStaysWhole) {
    RecordEvents events;
    auto frames = testutil::readFrames(fixture("h264", "aac", 5));
    const auto dropped_before = MP4Recorder::droppedFrames();
    // The writer is held in the announcement of the first file (cut at 2 s) while the frames up to
    // 2.5 s are handed over: one frame may wait, the others are dropped. Frames before and after
    // that wait for the writer.
    WriterHold hold;
    auto rec = std::make_shared<MP4Recorder>(dir + "/slow/", kDefaultVhost, "rtp", "slow", 2, 1);
    Track::Ptr video = makeTrack(CodecH264), audio = makeTrack(CodecAAC, 8000, 1);
    for (auto &f : frames) {
        (f->getTrackType() == TrackVideo ? video : audio)->inputFrame(f);
    }
    ASSERT_TRUE(rec->addTrack(video));
    ASSERT_TRUE(rec->addTrack(audio));
    // up to the cut, each frame written before the next one comes: nothing dropped
    uint64_t start = 0;
    for (auto &f : frames) {
        if (f->getTrackType() == TrackVideo) {
            start = f->dts();
            break;
        }
    }
    size_t next = 0;
    for (; next < frames.size() && frames[next]->dts() < start + 2000; ++next) {
        rec->inputFrame(frames[next]);
        MP4Recorder::finishDropped();
    }
    EXPECT_EQ(MP4Recorder::droppedFrames(), dropped_before);
    for (; next < frames.size() && frames[next]->dts() < start + 2500; ++next) {
        rec->inputFrame(frames[next]);
    }
    EXPECT_GT(MP4Recorder::droppedFrames(), dropped_before);
    hold.end();
    // with the writer caught up, the file goes on from the next key frame (3 s)
    MP4Recorder::finishDropped();
    for (; next < frames.size(); ++next) {
        rec->inputFrame(frames[next]);
        MP4Recorder::finishDropped();
    }
    rec.reset();
    MP4Recorder::finishDropped();
    auto infos = events.infos();
    // 0-2 s; 2 s and 3-4 s; 4-5 s
    ASSERT_EQ(infos.size(), 3u);
    for (auto &info : infos) {
        EXPECT_EQ(testutil::run("ffmpeg -nostdin -v error -xerror -i " + info.file_path + " -f null - 2>&1"), 0)
            << info.file_path;
    }
    EXPECT_EQ(testutil::run("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets "
                            "-of csv=p=0 " +
                            infos[1].file_path + " | grep -qx 26"),
              0);
}

// The kit's log lines that hold a text, counted while it lives.
class LogCount : public toolkit::LogChannel {
public:
    explicit LogCount(std::string needle) : LogChannel("mp4-test-count"), _needle(std::move(needle)) {}
    void write(const toolkit::Logger &, const toolkit::LogContext::Ptr &ctx) override {
        if (ctx->str().find(_needle) != std::string::npos) ++count;
    }
    std::atomic<int> count{0};

private:
    std::string _needle;
};

TEST_F(MP4RecorderTest, AWriteErrorEndsTheFileAndTheNextOneFollows) {
    RecordEvents events;
    auto errors = std::make_shared<LogCount>("ended by a write error");
    toolkit::Logger::Instance().add(errors);
    auto frames = testutil::readFrames(fixture("h264", "aac", 3, "1280x720"));
    // Files may not grow beyond 1 kB (the disk is full): the first write fails.
    signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto dev = stream("full", 60, frames);
    const bool failed = testutil::waitFor([&] { return errors->count > 0; });
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_TRUE(failed);
    // the stream goes on: a later key frame begins the next file, which is finished whole
    feed(dev, frames, 3000);
    dev.reset();
    ASSERT_TRUE(events.waitFor(1));
    toolkit::Logger::Instance().del(errors->name());
    for (auto &info : events.infos()) {
        EXPECT_EQ(testutil::run("ffmpeg -nostdin -v error -xerror -i " + info.file_path + " -f null - 2>&1"), 0);
    }
    const std::string day = streamDir("full") + toolkit::getTimeStr("%Y-%m-%d") + "/";
    EXPECT_EQ(names(day).size(), events.infos().size());  // no broken file left behind
}

TEST_F(MP4RecorderTest, TracksItCannotStoreAreLeftOut) {
    auto rec = std::make_shared<MP4Recorder>(dir + "/x/", kDefaultVhost, "rtp", "x", 0);
    EXPECT_TRUE(rec->addTrack(makeTrack(CodecH264)));
    EXPECT_FALSE(rec->addTrack(makeTrack(CodecH265)));  // one video track
    EXPECT_TRUE(rec->addTrack(makeTrack(CodecG711A, 8000, 1)));
    // a stream id that cannot be a folder name gets no recorder
    ProtocolOption option;
    EXPECT_FALSE(MP4Recorder::create(MediaTuple{kDefaultVhost, "rtp", "../x", ""}, option));
}

}  // namespace
