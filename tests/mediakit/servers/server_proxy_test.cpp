// Pull and push proxies against the kit's own servers, with ffmpeg as publisher, player and
// receiving server.
#include "test_server.h"

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "mediakit/Player/PlayerProxy.h"
#include "mediakit/Player/PusherProxy.h"
#include "mediakit/Server/ServerConfig.h"
#include "support/net.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace mediakit;
using namespace mediakit::test;
using toolkit::SockException;

namespace {
constexpr size_t kGop = 25;
const std::string kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin ";
const std::string kVhost = "__defaultVhost__";

// The outcome a proxy reports through a callback, kept for the test thread.
struct Outcome {
    std::mutex mtx;
    int calls = 0;
    SockException ex;
    std::function<void(const SockException &)> callback() {
        return [this](const SockException &e) {
            std::lock_guard<std::mutex> lck(mtx);
            ++calls;
            ex = e;
        };
    }
    bool wait(int ms = 20000) {
        return test_support::wait_until(
            [this] {
                std::lock_guard<std::mutex> lck(mtx);
                return calls > 0;
            },
            ms);
    }
};

struct Listener {
    ~Listener() { toolkit::NoticeCenter::Instance().delListener(this); }
};

// Publishers of app "live" get HLS output with one-second segments.
void admitWithHls(Listener &tag) {
    toolkit::mINI::Instance().set(Hls::kSegmentDuration, "1");
    toolkit::NoticeCenter::Instance().addListener(
        &tag, kBroadcastMediaPublish,
        [](const MediaOriginType &, const MediaInfo &info, const PublishAuthInvoker &invoker, toolkit::SockInfo &) {
            ProtocolOption option;
            option.enable_hls = info.app == "live";
            invoker("", option);
        });
}

bool streamExists(const std::string &schema, const std::string &app, const std::string &stream, int ms = 15000) {
    return test_support::wait_until([&] { return MediaSource::find(schema, kVhost, app, stream) != nullptr; }, ms);
}
}  // namespace

struct PullCase {
    const char *name;
    const char *video;
    const char *audio;
    const char *audio_codec;  // as ffprobe names it
    const char *publish;      // "rtmp" or "rtsp": how ffmpeg publishes the origin
    std::string (*url)(const TestServers &, const std::string &stream);
    const char *rtp_type;
};

class Pull : public ::testing::TestWithParam<PullCase> {};

// The proxy pulls the origin into app "proxy"; a player of the proxied stream gets the origin's
// pictures from a key frame on, and its audio; when the origin ends, the proxy (no re-pulls) gives
// up with the close notice and the proxied stream goes.
TEST_P(Pull, ProxiedStreamCarriesTheOriginsPictures) {
    const auto &c = GetParam();
    // streams outlive their test a little: every case has its own
    const std::string name = c.name;
    TestServers servers;
    Listener tag;
    admitWithHls(tag);
    auto src = sampleFile(c.video, c.audio, 8);
    auto want = decodedHashes("-i " + src, 'v');
    std::string out = std::string(c.publish) == "rtmp"
                          ? "-c copy -f flv " + servers.rtmpUrl("live/" + name)
                          : "-c copy -rtsp_transport tcp -f rtsp " + servers.rtspUrl("live/" + name);
    auto origin = runAsync(kFfmpeg + "-re -i " + src + " " + out);
    ASSERT_TRUE(streamExists("rtmp", "live", name) || streamExists("rtsp", "live", name));
    if (std::string(c.name) == "hls") {
        ASSERT_TRUE(test_support::wait_until(
            [&] {
                return run("curl -s " + servers.httpUrl("live/" + name + "/hls.m3u8")).find("#EXTINF") !=
                       std::string::npos;
            },
            10000));
    }

    auto proxy = std::make_shared<PlayerProxy>(kVhost, "proxy", "cam", ProtocolOption(), 0);
    (*proxy)[MediaClient::kRtpType] = c.rtp_type;
    Outcome played, closed;
    proxy->setPlayCallbackOnce(played.callback());
    proxy->setOnClose(closed.callback());
    proxy->play(c.url(servers, name));
    ASSERT_TRUE(played.wait());
    ASSERT_FALSE(played.ex) << played.ex.what();
    EXPECT_EQ(proxy->getStatus(), 0);
    ASSERT_TRUE(streamExists("rtsp", "proxy", "cam"));
    {
        // held no longer than needed: a held source outlives its stream's end
        auto source = MediaSource::find("rtsp", kVhost, "proxy", "cam");
        EXPECT_EQ(source->getOriginType(), MediaOriginType::pull);
        EXPECT_EQ(source->getOriginUrl(), c.url(servers, name));
    }

    auto probe = runAsync("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 " +
                          servers.rtspUrl("proxy/cam"));
    auto got = framemd5Hashes(
        run(kFfmpeg + "-rtsp_transport tcp -i " + servers.rtspUrl("proxy/cam") + " -map 0:v -f framemd5 -"));
    // the player joined late; a live HLS pull starts a few segments behind
    EXPECT_GE(got.size(), 25u);
    std::string where;
    for (auto &h : got) {
        auto it = std::find(want.begin(), want.end(), h);
        where += std::to_string(it == want.end() ? -1 : int(it - want.begin())) + " ";
    }
    EXPECT_TRUE(matchesFromKeyFrame(got, want, kGop)) << got.size() << " pictures: " << where;
    auto codecs = probe.get();
    EXPECT_NE(codecs.find(std::string(c.video) == "h265" ? "hevc" : c.video), std::string::npos) << codecs;
    EXPECT_NE(codecs.find(c.audio_codec), std::string::npos) << codecs;
    origin.get();

    ASSERT_TRUE(closed.wait());
    EXPECT_TRUE(closed.ex);
    EXPECT_EQ(played.calls, 1);
    EXPECT_EQ(proxy->getRePullCount(), 0u);
    EXPECT_NE(proxy->getStatus(), 0);
    proxy.reset();
    EXPECT_TRUE(test_support::wait_until([] { return !MediaSource::find("rtsp", kVhost, "proxy", "cam"); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Pull,
    ::testing::Values(
        PullCase{"rtsp_tcp", "h264", "aac", "aac", "rtmp",
                 [](const TestServers &s, const std::string &n) { return s.rtspUrl("live/" + n); }, "0"},
        PullCase{"rtsp_udp_h265", "h265", "pcma", "pcm_alaw", "rtsp",
                 [](const TestServers &s, const std::string &n) { return s.rtspUrl("live/" + n); }, "1"},
        PullCase{"rtmp", "h264", "pcma", "pcm_alaw", "rtmp",
                 [](const TestServers &s, const std::string &n) { return s.rtmpUrl("live/" + n); }, "0"},
        PullCase{"http_flv", "h264", "aac", "aac", "rtmp",
                 [](const TestServers &s, const std::string &n) { return s.httpUrl("live/" + n + ".live.flv"); }, "0"},
        PullCase{"hls", "h264", "aac", "aac", "rtmp",
                 [](const TestServers &s, const std::string &n) { return s.httpUrl("live/" + n + "/hls.m3u8"); }, "0"}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed first pull reports its reason once and is not tried again.
TEST(PullProxy, FailedFirstPullReportsItsReason) {
    TestServers servers;
    auto closed_port = std::to_string(test_support::free_port(SOCK_STREAM));
    struct Case {
        std::string url;
        std::string reason;  // part of the error text
    };
    const std::vector<Case> cases = {
        {"srt://127.0.0.1:9/live/cam", "unsupported url"},
        {"rtsp://127.0.0.1:" + closed_port + "/live/cam", ""},
        {servers.rtspUrl("live/none"), "rtsp answer 404"},
        {servers.rtmpUrl("live/none"), "NetStream.Play.StreamNotFound"},
        {servers.httpUrl("live/none.live.flv"), "http-flv answer 404"},
        {servers.httpUrl("live/none/hls.m3u8"), "hls playlist answer 404"},
        {"rtmp://127.0.0.1/onlyapp", "bad rtmp url"},
    };
    toolkit::mINI::Instance().set(General::kMaxStreamWaitTimeMS, "500");
    for (auto &c : cases) {
        SCOPED_TRACE(c.url);
        auto proxy = std::make_shared<PlayerProxy>(kVhost, "proxy", "none", ProtocolOption(), -1);
        (*proxy)[MediaClient::kTimeoutMS] = "5000";
        Outcome played, closed;
        proxy->setPlayCallbackOnce(played.callback());
        proxy->setOnClose(closed.callback());
        proxy->play(c.url);
        ASSERT_TRUE(played.wait());
        EXPECT_TRUE(played.ex);
        EXPECT_NE(std::string(played.ex.what()).find(c.reason), std::string::npos) << played.ex.what();
        EXPECT_NE(proxy->getStatus(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(proxy->getRePullCount(), 0u);
        EXPECT_EQ(played.calls, 1);
        EXPECT_EQ(closed.calls, 0);
    }
    toolkit::mINI::Instance().set(General::kMaxStreamWaitTimeMS, "30000");
}

// The origin ends and comes back: the proxy pulls again, its stream and that stream's player stay;
// after its one re-pull is used up, the next end of the origin gives the proxy up.
TEST(PullProxy, RePullsAcrossAnOriginRestartThenGivesUp) {
    TestServers servers;
    auto src = sampleFile("h264", "aac", 4);
    auto publish = [&] { run(kFfmpeg + "-re -i " + src + " -c copy -f flv " + servers.rtmpUrl("live/restart")); };
    auto origin = std::async(std::launch::async, publish);
    ASSERT_TRUE(streamExists("rtmp", "live", "restart"));
    auto proxy = std::make_shared<PlayerProxy>(kVhost, "proxy", "restart", ProtocolOption(), 1);
    Outcome played, closed;
    proxy->setPlayCallbackOnce(played.callback());
    proxy->setOnClose(closed.callback());
    proxy->play(servers.rtmpUrl("live/restart"));
    ASSERT_TRUE(played.wait());
    ASSERT_FALSE(played.ex) << played.ex.what();
    ASSERT_TRUE(streamExists("rtmp", "proxy", "restart"));
    auto player = runAsync(kFfmpeg + "-i " + servers.rtmpUrl("proxy/restart") + " -map 0:v -f framemd5 -");
    origin.get();
    // a new publish is refused while the server still holds the ended one
    ASSERT_TRUE(test_support::wait_until([] { return !MediaSource::find("rtmp", kVhost, "live", "restart"); }, 5000));
    origin = std::async(std::launch::async, publish);
    ASSERT_TRUE(
        test_support::wait_until([&] { return proxy->getRePullCount() == 1 && proxy->getStatus() == 0; }, 15000));
    EXPECT_GE(proxy->getLiveSecs(), 1u);
    EXPECT_EQ(closed.calls, 0);
    origin.get();
    ASSERT_TRUE(closed.wait());
    EXPECT_EQ(proxy->getRePullCount(), 1u);
    EXPECT_EQ(played.calls, 1);
    proxy.reset();
    // one player saw both runs of the origin
    auto got = framemd5Hashes(player.get());
    EXPECT_GT(got.size(), 100u);
}

// Closing the proxied stream (as the API's close does) gives the proxy up with the close notice.
TEST(PullProxy, ClosingTheStreamSendsTheCloseNotice) {
    TestServers servers;
    auto src = sampleFile("h264", "aac", 8);
    auto origin = runAsync(kFfmpeg + "-re -i " + src + " -c copy -f flv " + servers.rtmpUrl("live/closing"));
    ASSERT_TRUE(streamExists("rtmp", "live", "closing"));
    auto proxy = std::make_shared<PlayerProxy>(kVhost, "proxy", "closing", ProtocolOption(), -1);
    Outcome played, closed;
    proxy->setPlayCallbackOnce(played.callback());
    proxy->setOnClose(closed.callback());
    proxy->play(servers.rtmpUrl("live/closing"));
    ASSERT_TRUE(streamExists("rtmp", "proxy", "closing"));
    EXPECT_TRUE(MediaSource::find("rtmp", kVhost, "proxy", "closing")->close(true));
    ASSERT_TRUE(closed.wait());
    EXPECT_TRUE(test_support::wait_until([] { return !MediaSource::find("rtmp", kVhost, "proxy", "closing"); }, 5000));
    EXPECT_EQ(proxy->getRePullCount(), 0u);
    origin.get();
}

struct PushCase {
    const char *name;
    const char *audio;
    const char *listen;  // ffmpeg input options of the receiving server, before its URL
    const char *scheme;
};

class Push : public ::testing::TestWithParam<PushCase> {};

// The pusher sends a local stream to ffmpeg listening as RTSP or RTMP server, which gets the
// stream's pictures from a key frame on; when the local stream ends the pusher gives up.
TEST_P(Push, ReceivingServerGetsThePictures) {
    const auto &c = GetParam();
    TestServers servers;
    auto src = sampleFile("h264", c.audio, 8);
    auto want = decodedHashes("-i " + src, 'v');
    auto origin =
        runAsync(kFfmpeg + "-re -i " + src + " -c copy -f flv " + servers.rtmpUrl("live/push_" + std::string(c.name)));
    ASSERT_TRUE(streamExists("rtsp", "live", "push_" + std::string(c.name)) &&
                streamExists("rtmp", "live", "push_" + std::string(c.name)));
    auto port = std::to_string(test_support::free_port(SOCK_STREAM));
    auto dst = std::string(c.scheme) + "://127.0.0.1:" + port + "/live/pushed";
    auto receiver = runAsync(kFfmpeg + c.listen + " -i " + dst + " -map 0:v -f framemd5 -");
    auto pusher =
        std::make_shared<PusherProxy>(MediaSource::find("rtmp", kVhost, "live", "push_" + std::string(c.name)), 0);
    Outcome pushed, closed;
    pusher->setPushCallbackOnce(pushed.callback());
    pusher->setOnClose(closed.callback());
    // the receiving server listens once ffmpeg has started (a test connection would take its one
    // accept)
    ASSERT_TRUE(test_support::wait_until([&] { return kernelQueue(uint16_t(std::stoi(port))).listening; }, 20000));
    pusher->publish(dst);
    ASSERT_TRUE(pushed.wait());
    ASSERT_FALSE(pushed.ex) << pushed.ex.what();
    EXPECT_EQ(pusher->getStatus(), 0);
    origin.get();
    ASSERT_TRUE(closed.wait());
    EXPECT_EQ(pusher->getRePublishCount(), 0u);
    auto got = framemd5Hashes(receiver.get());
    EXPECT_GE(got.size(), 100u);
    EXPECT_TRUE(matchesFromKeyFrame(got, want, kGop)) << got.size() << " pictures";
}

INSTANTIATE_TEST_SUITE_P(Servers, Push,
                         ::testing::Values(PushCase{"rtsp", "aac", "-rtsp_flags listen", "rtsp"},
                                           PushCase{"rtmp", "pcma", "-listen 1", "rtmp"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A push to nobody, of a stream that is gone, or to another scheme fails at once.
TEST(PushProxy, FailedFirstPushReportsItsReason) {
    TestServers servers;
    auto src = sampleFile("h264", "aac", 8);
    auto origin = runAsync(kFfmpeg + "-re -i " + src + " -c copy -f flv " + servers.rtmpUrl("live/pushfail"));
    ASSERT_TRUE(streamExists("rtmp", "live", "pushfail"));
    auto closed_port = std::to_string(test_support::free_port(SOCK_STREAM));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:" + closed_port + "/live/x", "unsupported push url"},
        {"rtmp://127.0.0.1:" + closed_port + "/live/x", ""},
        {"rtsp://127.0.0.1:" + closed_port + "/live/x", ""},
    };
    for (auto &[url, reason] : cases) {
        SCOPED_TRACE(url);
        auto pusher = std::make_shared<PusherProxy>(MediaSource::find("rtmp", kVhost, "live", "pushfail"), -1);
        Outcome pushed;
        pusher->setPushCallbackOnce(pushed.callback());
        pusher->publish(url);
        ASSERT_TRUE(pushed.wait());
        EXPECT_TRUE(pushed.ex);
        EXPECT_NE(std::string(pushed.ex.what()).find(reason), std::string::npos) << pushed.ex.what();
    }
    origin.get();
}
