/*
 * Checks how HLS replay frames are queued and released by a clock, with a fake clock in place of
 * real time. Hand-made frames go in through inputFrame, at() sets the time and runs one tick, and
 * Capture records what comes out. Feeding comes before at(), since a tick can only release what is
 * queued and due. Media time starts at the first key frame, so expected stamps are counted from
 * that frame and not from the clock's 100000. The last test feeds from a second thread, because a
 * full queue blocks its feeder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/MediaHlsDemuxer.h"
#include "media/PlayClock.h"
#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/Track.h"
#include "Generator.h"
#include "support/wait.h"

namespace {

using mediakit::CodecG711A;
using mediakit::CodecH264;
using mediakit::CodecH265;
using mediakit::Frame;
using mediakit::FrameImp;

// A pts of 0 means the same as dts, so a real pts of 0 cannot be asked for with another dts.
Frame::Ptr frame(mediakit::CodecId codec, const std::string& bytes, int64_t dts, int64_t pts = 0) {
    return FrameImp::create(codec, bytes, uint64_t(dts), uint64_t(pts ? pts : dts), 0);
}
// The length is given because the bytes begin with NULs. The low five bits of the byte after the
// start code are the H.264 type: 0x65 gives 5, a key picture, and 0x41 gives 1, an ordinary slice.
const std::string kIdr("\x00\x00\x00\x01\x65\x88", 6);
const std::string kSlice("\x00\x00\x00\x01\x41\x9a", 6);
Frame::Ptr video(int64_t dts, bool key = false, int64_t pts = 0) {
    return frame(CodecH264, key ? kIdr : kSlice, dts, pts);
}
// At 8000 bytes a second, 320 bytes are 40 ms of sound, the same step as the video frames.
Frame::Ptr audio(int64_t dts) { return frame(CodecG711A, std::string(320, '\x55'), dts); }

// The replay source: what the pacer releases, in order.
class Capture : public mediakit::MediaSinkInterface, public mediakit::TrackSource {
public:
    bool inputFrame(const Frame::Ptr& f) override {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back({int64_t(f->dts()), int64_t(f->pts()), f->getCodecId()});
        return true;
    }
    bool addTrack(const mediakit::Track::Ptr& track) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Notes whether the track already had its configuration at the moment it was handed on,
        // which cannot be told afterwards.
        tracks.push_back(track->ready() ? track->getCodecName() : std::string("unready"));
        return true;
    }
    void addTrackCompleted() override { completed = true; }
    void resetTracks() override {}
    std::vector<mediakit::Track::Ptr> getTracks(bool) const override { return {}; }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    struct Out {
        int64_t dts, pts;
        mediakit::CodecId codec;
    };
    // Guards frames and tracks while frames are being released. The tests read both directly once
    // tick() has returned.
    std::mutex mutex;
    std::vector<Out> frames;
    std::vector<std::string> tracks;
    bool completed = false;
};

class Pacer : public ::testing::Test {
protected:
    // Replaces sink and pacer, so a test can call it again to start with an empty queue. The clock
    // is not set back. With release false the test must call startRelease() itself.
    void make(bool keep_stamps = false, bool release = true) {
        sink = std::make_shared<Capture>();
        pacer = std::make_shared<MediaHlsDemuxer>("s", sink, sink, "__defaultVhost__/rtp_record/s", keep_stamps,
                                                  [this] { return now.load(); });
        if (release) pacer->startRelease();
    }
    void SetUp() override { make(); }
    // Advances the fake clock and runs one release.
    void at(int64_t ms) {
        // The time is set first, as the tick releases what is due at the time it reads.
        now = ms;
        pacer->tick();
    }
    // Declared before pacer and so destroyed after it, since the pacer's clock function reads it.
    std::atomic<int64_t> now{100000};
    std::shared_ptr<Capture> sink = std::make_shared<Capture>();
    MediaHlsDemuxer::Ptr pacer;
};

TEST(KeyNal, OwnCodecOverTheWholeFrame) {
    const std::string sc4("\x00\x00\x00\x01", 4), sc3("\x00\x00\x01", 3);
    // H.264 keeps the type in the low five bits, H.265 in the six bits above the lowest: 0x26
    // gives 19, 0x2a gives 21 and 0x40 gives 32, all key types. The same byte can mean different
    // things, so the frame's codec has to decide. One case puts the key unit behind 300 other
    // bytes, which a look at the start alone would miss, and one gives key bytes to an audio
    // codec.
    const struct {
        const char* name;
        mediakit::CodecId codec;
        std::string bytes;
        bool key;
    } cases[] = {
        {"h264 idr", CodecH264, sc4 + "\x65\x88", true},
        {"h264 sps", CodecH264, sc3 + "\x67\x42", true},
        {"h264 pps", CodecH264, sc4 + "\x68\xce", true},
        {"h264 slice", CodecH264, sc4 + "\x41\x9a", false},  // read as H.265 it would be a VPS
        {"h264 type 1", CodecH264, sc4 + "\x01\x9a", false},
        {"h265 idr_w_radl", CodecH265, sc4 + "\x26\x01", true},
        {"h265 cra", CodecH265, sc4 + "\x2a\x01", true},
        {"h265 vps", CodecH265, sc4 + "\x40\x01", true},
        {"h265 trail", CodecH265, sc4 + "\x02\x01", false},
        {"h265 sei", CodecH265, sc4 + "\x4e\x01", false},  // type 39
        {"key after 300 bytes", CodecH264, sc4 + "\x09\xf0" + std::string(300, '\x11') + sc4 + "\x65\x88", true},
        {"audio", CodecG711A, sc4 + "\x65\x88", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasKeyNal(*frame(c.codec, c.bytes, 0)), c.key) << c.name;
    }
}

TEST(PlayClockMap, PositionAndOutputStamps) {
    // The clock reads this variable by reference, so adding to it is how time passes.
    int64_t wall = 5000;
    PlayClock clock([&] { return wall; });
    clock.rebase(1000);  // the output stamps start at the media stamps
    EXPECT_EQ(clock.out_stamp(1000), 1000);
    wall += 1000;
    EXPECT_EQ(clock.position(), 2000);
    // Both lines continue from this point: 500 ms later the media is at 2000 + 500 * 4 = 4000, and
    // the output at 2000 + 2000 / 4 = 2500.
    clock.set_speed(4);  // at media 2000, output 2000
    wall += 500;
    EXPECT_EQ(clock.position(), 4000);
    EXPECT_EQ(clock.out_stamp(4000), 2500);  // 2000 of media in 500 ms of output
    clock.set_paused(true);
    wall += 10000;
    EXPECT_EQ(clock.position(), 4000);  // held
    EXPECT_EQ(clock.out_stamp(4000), 2500);
    // The 10 s of the pause count for neither side: media goes on at 4000 + 100 * 4 = 4400, output
    // at 2500 + 400 / 4 = 2600.
    clock.set_paused(false);
    wall += 100;
    EXPECT_EQ(clock.position(), 4400);
    EXPECT_EQ(clock.out_stamp(4400), 2600);  // the pause left no gap
    clock.rebase(90000);                     // a seek: media jumps, output goes on
    EXPECT_EQ(clock.out_stamp(90000), 2600);
    EXPECT_EQ(clock.out_stamp(90400), 2700);
    // At half speed 200 ms bring 100 ms of media, which fill 200 ms of output: 2600 + 100 / 0.5 =
    // 2800.
    clock.set_speed(0.5);
    wall += 200;
    EXPECT_EQ(clock.position(), 90100);
    EXPECT_EQ(clock.out_stamp(90100), 2800);
}

TEST_F(Pacer, TracksGetTheirConfigurationFirstAndFramesWaitForTheRelease) {
    // The fixture has already made a pacer that releases, so it is replaced by one that does not
    // yet.
    make(false, false);
    pacer->addTrack(mediakit::makeTrack(CodecH264));
    pacer->addTrack(mediakit::makeTrack(CodecG711A));
    pacer->addTrackCompleted();
    // Announcing the tracks is not enough to pass them on, as the video track has no configuration
    // so far.
    EXPECT_TRUE(sink->tracks.empty());
    gbdevice::Generator generator("160x120@25:2", 100);
    std::vector<Frame::Ptr> frames;
    while (auto f = generator.next()) frames.push_back(f);
    // Puts a task ahead of the frames, so the rest is checked with something other than a frame at
    // the head of the queue.
    pacer->pushTask([] {});
    for (auto& f : frames) pacer->inputFrame(f);
    // configured from the first key frame, before any frame went on
    EXPECT_EQ(sink->tracks, (std::vector<std::string>{"H264", "PCMA"}));
    EXPECT_TRUE(sink->completed);
    at(200000);
    // The fake clock is 100 s further on, yet nothing leaves before startRelease().
    EXPECT_EQ(sink->count(), 0u);
    pacer->startRelease();
    at(200000);
    ASSERT_GT(sink->count(), 0u);
    EXPECT_EQ(sink->frames.front().dts, int64_t(frames.front()->dts()));  // nothing lost before the release
    at(203000);
    EXPECT_EQ(sink->count(), frames.size() - 1);  // all but the tone before the first picture
}

TEST_F(Pacer, DropsUntilTheFirstKeyFrameThenReleasesByTheClock) {
    pacer->inputFrame(audio(1000));
    pacer->inputFrame(video(1000));
    // Sound before the first key frame is dropped as well, even though it could be played on its
    // own.
    EXPECT_EQ(pacer->queuedFrames(), 0u);
    for (int64_t d = 1040; d <= 2000; d += 40) {
        pacer->inputFrame(video(d, d == 1040));
        pacer->inputFrame(audio(d));
    }
    at(100000);
    ASSERT_EQ(sink->count(), 2u);  // the key frame, where the clock starts, and the audio of its stamp
    EXPECT_EQ(sink->frames[0].dts, 1040);
    EXPECT_EQ(sink->frames[0].codec, CodecH264);
    at(100500);
    // The clock stands at 1040 + 500 = 1540, and 1520 is the last stamp not beyond it. From 1040
    // to 1520 in steps of 40 there are 13 stamps.
    EXPECT_EQ(sink->frames.back().dts, 1520);
    EXPECT_EQ(sink->count(), 2u * 13);  // video and audio from 1040 to 1520
}

TEST_F(Pacer, SpeedRescalesStampsAndAPauseSendsNoBurst) {
    // Set before feeding. At speed 1 the queue holds about 15 000 ms, so the 20 000 fed below
    // would block this thread, which is also the one that ticks.
    pacer->speed(2);
    for (int64_t d = 0; d <= 20000; d += 40) pacer->inputFrame(video(d + 40, d == 0, d + 120));
    at(101000);  // 2000 ms of media in 1000 ms
    // The first stamp, 40, plus 1000 ms of output.
    EXPECT_EQ(sink->frames.back().dts, 100040 - 100000 + 1000);
    EXPECT_EQ(sink->frames.back().pts, sink->frames.back().dts + 40);  // composition offset halved
    pacer->pause(true);
    at(106000);
    const size_t held = sink->count();
    pacer->pause(false);
    at(106100);  // only what 100 ms at speed 2 brings
    // 100 ms at speed 2 are 200 ms of media, or five frames of 40 ms. The 5 s spent paused add
    // nothing.
    EXPECT_EQ(sink->count(), held + 5);
    for (size_t i = 1; i < sink->frames.size(); ++i) {
        EXPECT_EQ(sink->frames[i].dts - sink->frames[i - 1].dts, 20) << i;  // no jump across the pause
    }
}

TEST_F(Pacer, StampsNeverGoBackAcrossSpeedChangesPausesAndSeeks) {
    // Video every 40 ms (a key frame every 2 s) with audio between; a seek jumps the media by 60 s.
    int64_t next = 0;
    auto feed = [&] {
        // Fills the queue up to a span of 10 s, which stays under the 15 s where inputFrame would
        // block this thread.
        for (; pacer->queuedSpan() < 10000; next += 40) {
            pacer->inputFrame(video(next + 40, next % 2000 == 0, next + 120));
            pacer->inputFrame(audio(next + 60));
        }
    };
    // Each change comes wait ms after the last release, so frames are due and not yet released.
    const struct {
        // Time spent at the old speed before the change. 130 ms at speed 4, for instance, are 520
        // ms of media, so 13 video frames are waiting when the speed drops.
        int64_t wait;
        const char* change;
        float speed;
    } steps[] = {
        {100, "speed", 4}, {130, "speed", 0.0625f}, {900, "speed", 16},   {70, "pause", 0},  {500, "play", 0},
        {60, "speed", 1},  {200, "seek", 0},        {90, "speed", 0.25f}, {300, "pause", 0}, {100, "speed", 2},
        {80, "seek", 0},   {120, "speed", 0.0625f}, {2000, "speed", 16},  {30, "speed", 8},  {40, "speed", 1},
    };
    feed();
    at(now + 1000);
    for (const auto& step : steps) {
        feed();
        // Kept from before the change, because the frames due by then must be spaced by the old
        // speed.
        const float old_speed = pacer->currentSpeed();
        const bool was_paused = pacer->paused();
        now += step.wait;
        const std::string change = step.change;
        if (change == "speed") {
            pacer->speed(step.speed);
        } else if (change == "pause" || change == "play") {
            pacer->pause(change == "pause");
        } else {
            pacer->flush();
            // The flushed frames are gone and the next ones come from elsewhere in the recording,
            // while the output stamps must simply go on.
            next += 60000;
        }
        const size_t before = sink->count();
        pacer->tick();  // no time passed: what goes out fell due before the change
        if (change == "speed" && !was_paused) {
            int64_t last = -1;
            size_t due = 0;
            for (size_t i = before; i < sink->count(); ++i) {
                if (sink->frames[i].codec != CodecH264) continue;
                if (last >= 0) {
                    // At speed 4 frames 40 ms apart must leave 10 ms apart. The tolerance of 1
                    // covers rounding to whole milliseconds, as at speed 16, where the distance is
                    // 2.5.
                    EXPECT_NEAR(sink->frames[i].dts - last, 40 / old_speed, 1) << step.wait;
                }
                last = sink->frames[i].dts;
                ++due;
            }
            EXPECT_GT(due, 1u) << step.wait;  // the case the step is for
        }
        feed();
        for (int i = 0; i < 4; ++i) at(now + 50);
    }
    int64_t last[2] = {-1, -1};
    size_t back = 0;
    for (const auto& f : sink->frames) {
        // Video and sound are followed separately, because only the order within one track is
        // required. Equal stamps are allowed.
        int64_t& l = last[f.codec == CodecH264 ? 0 : 1];
        back += f.dts < l;
        l = f.dts;
    }
    EXPECT_EQ(back, 0u);
    // Without enough frames the check before it would pass while showing nothing.
    EXPECT_GT(sink->count(), 500u);

    // A frame that comes after its time goes out no earlier than the one before it.
    make();
    for (int64_t d : {1000, 1040, 1200}) pacer->inputFrame(video(d, d == 1000));
    at(now + 100);  // the clock at 1100: two out
    pacer->speed(0.0625f);
    pacer->inputFrame(video(1060));
    // 1600 ms at 0.0625 are 100 ms of media. The clock goes from 1100 to 1200, so the frame of
    // 1200 is due as well as the late one of 1060, four in all.
    at(now + 1600);
    ASSERT_EQ(sink->count(), 4u);
    EXPECT_GE(sink->frames[3].dts, sink->frames[2].dts);

    // Three ADTS frames (8 kHz, 128 ms each) under one stamp go out one by one, rescaled.
    make();
    pacer->speed(4);
    const std::string config = mediakit::makeAacConfig({2, 8000, 1});
    std::string adts;
    for (int i = 0; i < 3; ++i) adts += mediakit::makeAdtsHeader(config, 20) + std::string(20, char('a' + i));
    pacer->inputFrame(video(1000, true));
    pacer->inputFrame(frame(mediakit::CodecAAC, adts, 1000));
    pacer->inputFrame(video(2000, true));
    at(now + 500);
    std::vector<int64_t> stamps;
    for (const auto& f : sink->frames) stamps.push_back(f.dts);
    // The first 1000 is the picture. The sound frames are 128 / 4 = 32 ms apart, and the picture
    // of 2000 comes out at 1000 + 1000 / 4 = 1250.
    EXPECT_EQ(stamps, (std::vector<int64_t>{1000, 1000, 1032, 1064, 1250}));
}

TEST_F(Pacer, DownloadsKeepTheirStamps) {
    make(true);
    pacer->speed(4);
    for (int64_t d = 0; d <= 2000; d += 40) pacer->inputFrame(video(d + 7000, d == 0));
    at(100500);
    // The speed still sets the pace: 500 ms release 2000 ms of media, 51 frames. Rescaled stamps
    // would end at 7500 instead of 9000.
    ASSERT_EQ(sink->count(), 51u);
    EXPECT_EQ(sink->frames.front().dts, 7000);
    EXPECT_EQ(sink->frames.back().dts, 9000);
}

TEST_F(Pacer, StampJumpsDropTheQueueAndWaitForAKeyFrame) {
    pacer->inputFrame(video(1000, true));
    pacer->inputFrame(video(16000));  // exactly 15 000 apart: no jump
    EXPECT_EQ(pacer->queuedFrames(), 2u);
    // 31001 - 16000 = 15001. The frame that shows the jump is dropped too, as is the one of 31041,
    // since neither is a key frame.
    pacer->inputFrame(video(31001));  // beyond: the queue goes, the next key frame is awaited
    EXPECT_EQ(pacer->queuedFrames(), 0u);
    pacer->inputFrame(video(31041));
    pacer->inputFrame(video(31081, true));
    pacer->inputFrame(video(31121));
    EXPECT_EQ(pacer->queuedFrames(), 2u);
    // The clock has started again at 31081, so 40 ms are enough to make the second frame due.
    at(100040);
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(sink->frames[1].dts - sink->frames[0].dts, 40);
}

TEST_F(Pacer, TrimsTheSegmentToTheRange) {
    // The offsets are seconds from the segment's first frame: 1000 + 5000 = 6000 and 1000 + 8000 =
    // 9000. Frames on either end are kept.
    pacer->setSegment(5, 8, "seg.ts");
    for (int64_t d = 1000; d <= 10000; d += 1000) pacer->inputFrame(video(d, true));
    at(200000);
    std::vector<int64_t> kept;
    // Output stamps are moved so that the first reads 6000, which leaves their number and spacing
    // to compare.
    for (const auto& f : sink->frames) kept.push_back(f.dts - sink->frames.front().dts + 6000);
    EXPECT_EQ(kept, (std::vector<int64_t>{6000, 7000, 8000, 9000}));

    // No offsets, or the trimming switched off: everything stays.
    for (bool on : {true, false}) {
        FLAGS_abandon_frames_whitout_interval = on;
        make();
        // With the flag on, the offsets given here name no range. With it off, a real range of 5
        // to 8 is given, so the flag alone keeps all ten frames.
        pacer->setSegment(on ? 0 : 5, on ? -1 : 8, "seg.ts");
        for (int64_t d = 1000; d <= 10000; d += 1000) pacer->inputFrame(video(d, true));
        EXPECT_EQ(pacer->queuedFrames(), 10u) << on;
    }
    // The flag is global, so it is put back for the tests that follow.
    FLAGS_abandon_frames_whitout_interval = true;
}

TEST_F(Pacer, TasksWaitForEarlierFramesAndRunWhilePaused) {
    std::vector<std::string> order;
    pacer->inputFrame(video(1000, true));
    pacer->inputFrame(video(2000));
    pacer->pushTask([&] { order.push_back("end"); });
    at(100500);
    EXPECT_TRUE(order.empty());  // behind a frame not yet due
    at(101000);
    EXPECT_EQ(order, std::vector<std::string>{"end"});

    // Paused with frames queued: flush drops the frames, a task queued behind them runs.
    pacer->inputFrame(video(3000));
    pacer->pushTask([&] { order.push_back("shutdown"); });
    pacer->pause(true);
    at(101100);
    EXPECT_EQ(order.size(), 1u);
    // Takes the waiting frame away and leaves the task, so a shutdown queued behind frames gets
    // its turn even though a pause would hold those frames.
    pacer->flush();
    at(101200);
    EXPECT_EQ(order.back(), "shutdown");
    EXPECT_TRUE(pacer->paused());
}

TEST_F(Pacer, SpeedIsClampedAndAnEqualSpeedChangesNothing) {
    const std::pair<float, float> cases[] = {{0.01f, 0.0625f}, {100.0f, 16.0f}, {3.0f, 3.0f}, {0.0625f, 0.0625f}};
    for (const auto& [asked, got] : cases) {
        pacer->speed(asked);
        EXPECT_FLOAT_EQ(pacer->currentSpeed(), got) << asked;
    }
    pacer->pause(true);
    // So small a difference counts as the same speed, so the call leaves the pause in place.
    pacer->speed(0.0625f + 0.0000001f);
    EXPECT_TRUE(pacer->paused());
    pacer->speed(1);
    EXPECT_FALSE(pacer->paused());  // a change resumes
}

TEST_F(Pacer, FullQueueBlocksTheFeederUntilStopped) {
    for (float speed : {0.5f, 4.0f}) {
        make();
        pacer->speed(speed);
        // The bound grows with the speed but does not shrink below speed 1: 15 000 ms at 0.5 and
        // 60 000 ms at 4.
        const int64_t bound = int64_t(std::max(speed, 1.0f) * 15000);
        std::atomic<int64_t> fed{0};
        std::thread feeder([&] {
            for (int64_t d = 0; d <= 2 * bound; d += 40) {
                pacer->inputFrame(video(d + 40, d == 0));
                // Written only after inputFrame has returned, so it tells how far the feeder got.
                // Nothing ticks in this test, so the queue does not drain.
                fed = d;
            }
        });
        // The checks up to the join do not leave the test on failure, because destroying a thread
        // that has not been joined ends the program.
        EXPECT_TRUE(test_support::wait_until([&] { return pacer->queuedSpan() > bound; }, 5000)) << speed;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The frame that crosses the bound is still taken, which allows one step of 40 ms more.
        EXPECT_LE(pacer->queuedSpan(), bound + 40) << speed;
        EXPECT_LT(fed.load(), 2 * bound) << speed;
        // Has to come before the join: it wakes the blocked feeder and lets its remaining calls
        // return, so the feeder runs to its last frame.
        pacer->stop();
        feeder.join();
        EXPECT_EQ(fed.load(), 2 * bound);
    }
}

}  // namespace
