// A GB/T 28181 device's stream (PS over RTP, sent by gb-device into a receive port) played by ffmpeg
// over every protocol the servers offer.
#include "test_server.h"

#include "mediakit/Rtp/RtpServer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace mediakit;
using namespace mediakit::test;

namespace {
constexpr size_t kGop = 25;
const char *kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin ";
} // namespace

// Players ask before the device sends; each waits for the stream, then gets every picture from a
// key frame on (the device's last picture may stay held back when its port closes).
TEST(GbDeviceStream, PlaysOverEveryProtocol) {
    TestServers servers;
    auto src = sampleFile("h264", "aac", 4);
    auto want = decodedHashes("-i " + src, 'v');
    ASSERT_EQ(want.size(), 100u);
    auto port = std::make_shared<RtpServer>();
    port->start(0, "gbcam", RtpServer::PASSIVE);
    std::vector<std::pair<std::string, std::future<std::string>>> players;
    auto play = [&](const std::string &name, const std::string &input) {
        players.emplace_back(name, runAsync(std::string(kFfmpeg) + "-xerror " + input + " -map 0:v -f framemd5 -"));
    };
    play("rtsp-tcp", "-rtsp_transport tcp -i " + servers.rtspUrl("rtp/gbcam"));
    play("rtmp", "-i " + servers.rtmpUrl("rtp/gbcam"));
    play("http-flv", "-i " + servers.httpUrl("rtp/gbcam.live.flv"));
    play("http-ts", "-i " + servers.httpUrl("rtp/gbcam.live.ts"));
    play("http-fmp4", "-i " + servers.httpUrl("rtp/gbcam.live.mp4"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run(std::string(GB_DEVICE) + " --input " + src + " --transport tcp-passive --speed 1 --port " +
        std::to_string(port->getPort()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    port.reset(); // ends the stream, so the players reach its end
    for (auto &[name, fut] : players) {
        SCOPED_TRACE(name);
        auto got = framemd5Hashes(fut.get());
        EXPECT_GE(got.size(), 2 * kGop);
        EXPECT_TRUE(matchesFromKeyFrame(got, want, kGop, 2)) << got.size() << " pictures";
    }
}
