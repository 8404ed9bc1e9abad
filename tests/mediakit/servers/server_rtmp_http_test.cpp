#include "test_server.h"

#include <gtest/gtest.h>

using namespace mediakit;
using namespace mediakit::test;

namespace {
constexpr size_t kGop = 25;
const char *kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin ";
} // namespace

struct PublishCase {
    const char *name;
    const char *video;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run(std::string(kFfmpeg) + "-re -i " + src + " " + c.output + " " + (servers.*c.url)("live/cam"));
    for (auto &[name, fut] : players) {
        SCOPED_TRACE(name);
        std::vector<std::string> got;
        std::istringstream is(fut.get());
        std::string line;
        while (std::getline(is, line)) {
            if (line.empty() || line[0] == '#') continue;
            auto h = line.substr(line.rfind(',') + 1);
            got.push_back(h.substr(h.find_first_not_of(' ')));
        }
        std::string where;
        for (auto &h : got) {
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
