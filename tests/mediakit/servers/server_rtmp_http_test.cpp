/*
 * Runs ffmpeg against the in-process servers to check two things: that a published stream reaches
 * its players intact, and that a publisher whose admission is never answered is turned away. The
 * playback test hashes the source pictures first, starts the players, publishes only once they are
 * all seen waiting, and then compares each player's framemd5 output with the source hashes. The
 * admission test works through the process-wide settings and notice centre, so it registers its
 * listener and shortens the timeout before any publisher connects.
 */
#include "test_server.h"

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>

using namespace mediakit;
using namespace mediakit::test;

namespace {
// Pictures between key frames, the step at which a comparison may start: a 100-picture source
// allows starts at 0, 25, 50 and 75.
constexpr size_t kGop = 25;
const char *kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin ";
} // namespace

struct PublishCase {
    const char *name;
    const char *video;
    // Pointer to the TestServers method that builds the publish address, so one test body serves
    // both publishing protocols; it is called as (servers.*c.url)(path).
    std::string (TestServers::*url)(const std::string &) const;
    const char *output; // ffmpeg output options
};

class PublishAndPlay : public ::testing::TestWithParam<PublishCase> {};

// ffmpeg publishes; players that asked before the stream existed wait for it and then get every
// picture over RTSP (TCP and UDP), RTMP, HTTP-FLV, HTTP-TS and HTTP-fMP4.
TEST_P(PublishAndPlay, EveryProtocolGetsEveryPicture) {
    const auto &c = GetParam();
    TestServers servers;
    auto src = sampleFile(c.video, "aac", 4);
    auto want = decodedHashes("-i " + src, 'v');
    ASSERT_EQ(want.size(), 100u);
    std::vector<std::pair<std::string, std::future<std::string>>> players;
    // Has to exist before the first player starts, because a request made earlier would not be
    // counted and reach() would wait in vain.
    WaitingPlayers waiting("live", "cam");
    auto play = [&](const std::string &name, const std::string &input) {
        // players of this ffmpeg read no H.265 in FLV
        if (std::string(c.video) == "h265" && (name == "rtmp" || name == "http-flv")) return;
        players.emplace_back(name, runAsync(std::string(kFfmpeg) + "-xerror " + input + " -map 0:v -f framemd5 -"));
    };
    play("rtsp-tcp", "-rtsp_transport tcp -i " + servers.rtspUrl("live/cam"));
    play("rtsp-udp", "-rtsp_transport udp -i " + servers.rtspUrl("live/cam"));
    play("rtmp", "-i " + servers.rtmpUrl("live/cam"));
    play("http-flv", "-i " + servers.httpUrl("live/cam.live.flv"));
    play("http-ts", "-i " + servers.httpUrl("live/cam.live.ts"));
    play("http-fmp4", "-i " + servers.httpUrl("live/cam.live.mp4"));
    // Publishing before this point would let a late player miss the first pictures. The expected
    // count follows the skips above: six players for H.264, four for H.265.
    ASSERT_TRUE(waiting.reach(players.size()));
    run(std::string(kFfmpeg) + "-re -i " + src + " " + c.output + " " + (servers.*c.url)("live/cam"));
    for (auto &[name, fut] : players) {
        SCOPED_TRACE(name);
        auto got = framemd5Hashes(fut.get());
        std::string where;
        for (auto &h : got) {
            // Builds a trace for the failure message: the index of each received picture in the
            // source, or -1 for one the source lacks.
            auto it = std::find(want.begin(), want.end(), h);
            where += std::to_string(it == want.end() ? -1 : int(it - want.begin())) + " ";
        }
        EXPECT_TRUE(matchesFromKeyFrame(got, want, kGop)) << got.size() << " pictures: " << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishAndPlay,
                         ::testing::Values(PublishCase{"rtmp", "h264", &TestServers::rtmpUrl, "-c copy -f flv"},
                                           PublishCase{"rtsp", "h264", &TestServers::rtspUrl, "-c:v copy -c:a aac -rtsp_transport tcp -f rtsp"},
                                           PublishCase{"rtsp_h265", "h265", &TestServers::rtspUrl, "-c:v copy -c:a aac -rtsp_transport tcp -f rtsp"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A publish listener that never answers: the publisher is refused after general.publishTimeoutMS
// instead of waiting for ever, and no stream appears.
TEST(PublishAdmission, UnansweredListenerRefusesAfterTimeout) {
    TestServers servers;
    auto &ini = toolkit::mINI::Instance();
    auto old_timeout = ini.get(General::kPublishTimeoutMS);
    ini.set(General::kPublishTimeoutMS, "500");
    std::atomic<int> asked{0};
    int tag = 0;
    // Counts the request and drops the invoker without calling it, which is what leaves the
    // publisher unanswered.
    toolkit::NoticeCenter::Instance().addListener(
        &tag, kBroadcastMediaPublish,
        [&](const MediaOriginType &, const MediaInfo &, const PublishAuthInvoker &, toolkit::SockInfo &) { ++asked; });
    auto src = sampleFile("h264", "aac", 4);
    struct Case {
        const char *name;
        std::string url, output;
    };
    for (const auto &c : {Case{"rtmp", servers.rtmpUrl("live/mute"), "-c copy -f flv"},
                          Case{"rtsp", servers.rtspUrl("live/mute"), "-c:v copy -c:a aac -rtsp_transport tcp -f rtsp"}}) {
        SCOPED_TRACE(c.name);
        // The counter runs on across both cases, so each one checks for an increase of exactly
        // one.
        int before = asked;
        // `timeout` exits with 124 when the publisher is still waiting after 20 s
        int status = std::system(("timeout 20 " + std::string(kFfmpeg) + "-re -i " + src + " " + c.output + " " + c.url +
                                  " 2>/dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        // Zero would mean that ffmpeg published the whole four-second file, so the refusal has to
        // show as a failure of its own.
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_NE(WEXITSTATUS(status), 124);
        EXPECT_EQ(asked, before + 1);
        EXPECT_FALSE(MediaSource::find(kDefaultVhost, "live", "mute"));
    }
    toolkit::NoticeCenter::Instance().delListener(&tag, kBroadcastMediaPublish);
    ini.set(General::kPublishTimeoutMS, old_timeout);
}
