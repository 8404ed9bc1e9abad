#include "test_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

using namespace mediakit::test;

namespace {
size_t packetLines(const std::string &framemd5) {
    size_t n = 0;
    std::istringstream is(framemd5);
    std::string line;
    while (std::getline(is, line)) n += !line.empty() && line[0] != '#';
    return n;
}
} // namespace

// 50 players over five protocols and one player that stops reading (SIGSTOP): every running
// player gets every video packet from a key frame on, in the time the stream takes.
TEST(Fanout, FiftyReadersAndOneStalled) {
    TestServers servers;
    auto src = sampleFile("h264", "aac", 6);
    const size_t total = 150, gop = 25;
    auto stalled_pid = run("curl -s " + servers.httpUrl("live/fan.live.flv") + " >/dev/null 2>&1 & echo $!");
    std::vector<std::pair<std::string, std::future<std::string>>> players;
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"rtsp", "-rtsp_transport tcp -i " + servers.rtspUrl("live/fan")},
        {"rtmp", "-i " + servers.rtmpUrl("live/fan")},
        {"flv", "-i " + servers.httpUrl("live/fan.live.flv")},
        {"ts", "-i " + servers.httpUrl("live/fan.live.ts")},
        {"fmp4", "-i " + servers.httpUrl("live/fan.live.mp4")},
    };
    for (int i = 0; i < 50; ++i) {
        auto &in = inputs[size_t(i) % inputs.size()];
        players.emplace_back(in.first, runAsync("ffmpeg -hide_banner -loglevel error -nostdin -xerror " + in.second +
                                                " -map 0:v -c copy -f framemd5 -"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(pid_t(std::stoi(stalled_pid)), SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    run("ffmpeg -hide_banner -loglevel error -nostdin -re -i " + src + " -c copy -f flv " + servers.rtmpUrl("live/fan"));
    for (auto &[name, fut] : players) {
        SCOPED_TRACE(name);
        size_t got = packetLines(fut.get());
        EXPECT_GT(got, 0u);
        EXPECT_EQ((total - got) % gop, 0u) << got << " packets";
    }
    // the stream lasts six seconds; players held up by the stalled one would never end
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    kill(pid_t(std::stoi(stalled_pid)), SIGKILL);
}
