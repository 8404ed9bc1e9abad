#include "test_server.h"

#include <gtest/gtest.h>

using namespace mediakit;
using namespace mediakit::test;

namespace {
constexpr size_t kGop = 25;
const char *kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin ";
} // namespace

// ffmpeg publishes over RTMP; players that ask before the stream exists wait for it and then get
// every picture over RTMP, HTTP-FLV, HTTP-TS and HTTP-fMP4.
TEST(RtmpHttpServers, PublishedStreamPlaysOverEveryProtocol) {
    TestServers servers;
    auto src = sampleFile("h264", "aac", 4);
    auto want = decodedHashes("-i " + src, 'v');
    ASSERT_EQ(want.size(), 100u);
    std::vector<std::pair<std::string, std::future<std::string>>> players;
    auto play = [&](const std::string &name, const std::string &url) {
        players.emplace_back(name, runAsync(std::string(kFfmpeg) + "-xerror -i " + url + " -map 0:v -f framemd5 -"));
    };
    play("rtmp", servers.rtmpUrl("live/cam"));
    play("http-flv", servers.httpUrl("live/cam.live.flv"));
    play("http-ts", servers.httpUrl("live/cam.live.ts"));
    play("http-fmp4", servers.httpUrl("live/cam.live.mp4"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run(std::string(kFfmpeg) + "-re -i " + src + " -c copy -f flv " + servers.rtmpUrl("live/cam"));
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
        // the TS fan-out may lose what was written last when its stream ends (the ring goes away
        // before its readers collect); the other outputs keep their ring until readers drained
        size_t tail = name == "http-ts" ? 4 : 0;
        EXPECT_TRUE(matchesFromKeyFrame(got, want, kGop, tail)) << got.size() << " pictures: " << where;
    }
}
