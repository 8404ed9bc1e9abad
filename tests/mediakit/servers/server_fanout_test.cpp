/*
 * Tests how one stream is spread over many readers when some of them do not read. The first test
 * attaches 50 ffmpeg players and a frozen curl before publishing in real time, then counts the
 * packets each player received. The second floods a raw socket that is never read and watches the
 * reader count until the server drops it. Both need the reader attached first: to see the stream's
 * start in one, to time the disconnection in the other.
 */
#include "test_server.h"

#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/config.h"
#include "mediakit/Server/ServerConfig.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/mini.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace mediakit;
using namespace mediakit::test;

namespace {
// With stream copy, framemd5 prints one line per packet; its header lines start with # and are
// skipped.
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
    // Six seconds at 25 pictures a second make 150 packets, with a key frame every 25.
    const size_t total = 150, gop = 25;
    WaitingPlayers waiting("live", "fan");
    // The shell prints the background curl's pid, which is how it can be stopped and killed later.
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
    // Publishing starts only when all 51 readers are waiting. Stopping curl after that leaves its
    // connection open but unread.
    ASSERT_TRUE(waiting.reach(players.size() + 1));  // and the stalled one
    ASSERT_EQ(kill(pid_t(std::stoi(stalled_pid)), SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    run("ffmpeg -hide_banner -loglevel error -nostdin -re -i " + src + " -c copy -f flv " + servers.rtmpUrl("live/fan"));
    for (auto &[name, fut] : players) {
        SCOPED_TRACE(name);
        size_t got = packetLines(fut.get());
        EXPECT_GT(got, 0u);
        // A player may miss whole groups of pictures but no part of one: 150 or 125 packets pass,
        // 140 fails.
        EXPECT_EQ((total - got) % gop, 0u) << got << " packets";
    }
    // the stream lasts six seconds; players held up by the stalled one would never end
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // SIGKILL also ends a stopped process, so curl need not be continued first.
    kill(pid_t(std::stoi(stalled_pid)), SIGKILL);
}

// A player that takes nothing (its socket stays full) is closed after http.keepAliveSecond instead
// of holding on to its stream for ever.
TEST(Fanout, PlayerThatTakesNothingIsClosed) {
    TestServers servers;
    auto &ini = toolkit::mINI::Instance();
    auto old_keep_alive = ini.get(Http::kKeepAliveSecond);
    ini.set(Http::kKeepAliveSecond, "1");
    std::vector<Frame::Ptr> video;
    for (auto &f : readFrames(sampleFile("h264", "aac", 6))) {
        if (f->getTrackType() == TrackVideo) video.push_back(f);
    }
    ASSERT_FALSE(video.empty());
    // a stream many times faster than real time, so the player's socket fills at once
    auto poller = toolkit::EventPollerPool::Instance().getPoller();
    MultiMediaSourceMuxer::Ptr muxer;
    size_t next = 0;
    // The muxer is created, fed and released on this one poller, which keeps its use on a single
    // thread. This task is queued before the feeder, so the muxer exists at the first tick.
    poller->async([&] {
        ProtocolOption option;
        option.add_mute_audio = false;
        option.enable_ts = option.enable_fmp4 = option.enable_rtsp = false;
        muxer = std::make_shared<MultiMediaSourceMuxer>(MediaTuple{kDefaultVhost, "live", "stall", ""}, 0, option);
        muxer->addTrack(makeTrack(CodecH264));
        muxer->addTrackCompleted();
    });
    // Ten frames every 5 ms are 2000 a second, 80 times real time. The clip repeats but stamps
    // keep rising: frame 150 is the first picture again, at 6000 ms. Returning 5 schedules the
    // next run.
    auto feeder = poller->doDelayTask(5, [&]() -> uint64_t {
        for (int i = 0; i < 10; ++i, ++next) {
            auto &f = video[next % video.size()];
            uint64_t stamp = next * 40;
            muxer->inputFrame(FrameImp::create(CodecH264, std::string(f->data(), f->size()), stamp, stamp, 4));
        }
        return 5;
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The small receive buffer is set before connecting, so little data fits on the player's side
    // before the server's sends back up.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(servers.httpPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    const std::string request = "GET /live/stall.live.flv HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    // A missing source gives -1, so a stream that has vanished cannot pass for one with no
    // readers.
    auto readers = [] {
        auto src = MediaSource::find("rtmp", kDefaultVhost, "live", "stall");
        return src ? src->readerCount() : -1;
    };
    auto waitFor = [](const std::function<bool()> &done, int seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };
    EXPECT_TRUE(waitFor([&] { return readers() == 1; }, 10));
    // Attachment is noticed by polling every 50 ms, so this clock may start late; the check below
    // therefore asks for 900 ms, not the full second.
    auto attached = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor([&] { return readers() == 0; }, 15));
    // not before the keep-alive time
    EXPECT_GE(std::chrono::steady_clock::now() - attached, std::chrono::milliseconds(900));
    close(fd);
    // The feeder uses the muxer, so it is cancelled before the muxer is released. The wait that
    // follows matters because the queued task refers to this function's locals.
    feeder->cancel();
    std::atomic<bool> released{false};
    poller->async([&] {
        muxer.reset();
        released = true;
    });
    waitFor([&] { return released.load(); }, 5);
    ini.set(Http::kKeepAliveSecond, old_keep_alive);
}
