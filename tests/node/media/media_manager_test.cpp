#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/flags.h"
#include "media/MediaManager.h"
#include "media/RtpServerRegistry.h"
#include "mediakit/Http/HttpSession.h"
#include "support/node/media_host.h"

namespace {

using namespace std::chrono_literals;

class FakeSource : public mediakit::MediaSource {
public:
    FakeSource(const std::string& schema, const std::string& app, const std::string& stream)
        : mediakit::MediaSource(schema, mediakit::MediaTuple{mediakit::kDefaultVhost, app, stream, ""}) {}
    int readerCount() override { return 0; }
};

// Counts its runs and lets the test wait for the first one.
class CountingClosure : public google::protobuf::Closure {
public:
    void Run() override {
        if (++runs == 1) {
            ran.set_value();
        }
    }
    bool wait_ran(std::chrono::milliseconds limit) {
        return ran_future.wait_for(limit) == std::future_status::ready;
    }
    std::atomic<int> runs{0};
    std::promise<void> ran;
    std::future<void> ran_future = ran.get_future();
};

class MediaManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(test_support::start_media_host()); }
    MediaManager* mm() { return SingleT<MediaManager>::constructor(); }

    static qv::media::GetMediaListRequest request(const std::string& schema, const std::string& stream, long wait_ms) {
        qv::media::GetMediaListRequest req;
        (*req.mutable_param())["schema"] = schema;
        (*req.mutable_param())["app"] = "rtp";
        (*req.mutable_param())["stream"] = stream;
        (*req.mutable_param())["wait_ready_ms"] = std::to_string(wait_ms);
        return req;
    }
};

TEST_F(MediaManagerTest, MissingStreamWithoutWaitAnswersNotFound) {
    auto req = request("rtsp", "nobody", 0);
    qv::media::GetMediaListResponse resp;
    CountingClosure done;
    mm()->get_media_list(&req, &resp, &done);
    EXPECT_EQ(done.runs.load(), 1);
    EXPECT_EQ(resp.context().err_code(), 9);
}

TEST_F(MediaManagerTest, WaitersOfTheRegisteredSchemaAreAnsweredOnce) {
    auto req = request("rtsp", "late", 5000);
    auto other = request("rtmp", "late", 5000);
    qv::media::GetMediaListResponse resp1, resp2, resp_other;
    CountingClosure done1, done2, done_other;
    mm()->get_media_list(&req, &resp1, &done1);
    mm()->get_media_list(&req, &resp2, &done2);
    mm()->get_media_list(&other, &resp_other, &done_other);
    EXPECT_EQ(done1.runs.load(), 0);

    auto source = std::make_shared<FakeSource>("rtsp", "rtp", "late");
    source->regist();
    ASSERT_TRUE(done1.wait_ran(5s));
    ASSERT_TRUE(done2.wait_ran(5s));
    for (auto* resp : {&resp1, &resp2}) {
        EXPECT_EQ(resp->context().err_code(), 0);
        ASSERT_EQ(resp->media_size(), 1);
        EXPECT_EQ(resp->media(0).schema(), "rtsp");
        EXPECT_EQ(resp->media(0).stream(), "late");
    }
    // The rtmp waiter stays; the timer tick before its deadline leaves it alone.
    mm()->on_timer();
    EXPECT_FALSE(done_other.wait_ran(200ms));
    source->unregist();
    // A timer tick does not answer twice.
    mm()->on_timer();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done1.runs.load(), 1);
    EXPECT_EQ(done2.runs.load(), 1);
}

TEST_F(MediaManagerTest, ExpiredWaiterGetsOneLastLookup) {
    auto req = request("rtsp", "never", 20);
    qv::media::GetMediaListResponse resp;
    CountingClosure done;
    mm()->get_media_list(&req, &resp, &done);
    std::this_thread::sleep_for(50ms);
    mm()->on_timer();
    ASSERT_TRUE(done.wait_ran(5s));
    EXPECT_EQ(resp.context().err_code(), 9);
}

TEST_F(MediaManagerTest, ExistingStreamAndListMode) {
    auto source = std::make_shared<FakeSource>("rtmp", "rtp", "here");
    source->regist();
    auto req = request("rtmp", "here", 1000);
    qv::media::GetMediaListResponse resp;
    CountingClosure done;
    mm()->get_media_list(&req, &resp, &done);
    ASSERT_TRUE(done.wait_ran(5s));
    ASSERT_EQ(resp.media_size(), 1);
    EXPECT_EQ(resp.media(0).vhost(), mediakit::kDefaultVhost);

    qv::media::GetMediaListRequest all;
    (*all.mutable_param())["stream"] = "ignored without schema";
    qv::media::GetMediaListResponse listed;
    CountingClosure done_all;
    mm()->get_media_list(&all, &listed, &done_all);
    EXPECT_EQ(done_all.runs.load(), 1);
    bool seen = false;
    for (const auto& m : listed.media()) {
        seen = seen || m.stream() == "here";
    }
    EXPECT_TRUE(seen);
    source->unregist();
}

// The stream's owner knows each track's newest stamp.
class StampOwner : public mediakit::MediaSourceEvent {
public:
    uint64_t getTimeStamp(mediakit::MediaSource&, mediakit::TrackType type) override {
        return type == mediakit::TrackVideo ? 90000 : 40;
    }
};

TEST_F(MediaManagerTest, MediaInfoCarriesTheVideoStamp) {
    auto source = std::make_shared<FakeSource>("rtsp", "rtp", "stamped");
    auto owner = std::make_shared<StampOwner>();
    qv::media::MediaInfo info;
    mm()->media_info(source, &info);
    EXPECT_EQ(info.currenttimestamp(), 0u);
    source->setListener(owner);
    mm()->media_info(source, &info);
    EXPECT_EQ(info.currenttimestamp(), 90000u);
}

TEST_F(MediaManagerTest, CloseStreamsCountsHits) {
    auto a = std::make_shared<FakeSource>("rtsp", "closeapp", "s1");
    auto b = std::make_shared<FakeSource>("rtmp", "closeapp", "s1");
    auto c = std::make_shared<FakeSource>("rtmp", "closeapp", "s2");
    for (auto& s : {a, b, c}) s->regist();
    int hit = -1, closed = -1;
    mm()->close_streams("closeapp", "s1", "", "", true, &hit, &closed);
    EXPECT_EQ(hit, 2);
    // Sources without an owner refuse to close.
    EXPECT_EQ(closed, 0);
    mm()->close_streams("closeapp", "", "rtmp", "", true, nullptr, nullptr);
    for (auto& s : {a, b, c}) s->unregist();
}

TEST_F(MediaManagerTest, RtpPortsCloseOnlyWhatTheyOpened) {
    std::weak_ptr<mediakit::RtpServer> first, second;
    const uint16_t p1 = mm()->open_rtp_server("D_C", 0, 0, false, &first);
    ASSERT_NE(p1, 0);
    // The same stream id again: refused, the first keeps running.
    EXPECT_EQ(mm()->open_rtp_server("D_C", 0, 0, false), 0);
    EXPECT_EQ(findRtpServer("D_C"), first.lock());

    // A newer call replaces the port; the older call's end leaves the newer port open.
    mm()->close_rtp_server("D_C");
    EXPECT_TRUE(first.expired());
    ASSERT_NE(mm()->open_rtp_server("D_C", 1, 0, false, &second), 0);
    mm()->close_rtp_server("D_C", first);
    ASSERT_NE(findRtpServer("D_C"), nullptr);
    mm()->close_rtp_server("D_C", second);
    EXPECT_EQ(findRtpServer("D_C"), nullptr);
    EXPECT_FALSE(unregisterRtpServer("D_C"));
}

TEST_F(MediaManagerTest, ConnectWithoutPortFailsAtOnce) {
    int code = 0;
    std::string text;
    mm()->connect_rtp("no_such_stream", "127.0.0.1", 9, [&](const SStatus& s) {
        code = s.error();
        text = s.message();
    });
    EXPECT_EQ(code, 255);
    EXPECT_EQ(text, "未找到rtp服务");
}

TEST_F(MediaManagerTest, ConfigOperationMovesServersAllOrNothing) {
    auto free_port = [] {
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        return ntohs(a.sin6_port);
    };
    const uint16_t rtmp = free_port();
    qv::media::ConfigOpRequest req;
    req.mutable_config()->set_rtmp_port(rtmp);
    req.mutable_config()->set_wan_ip("203.0.113.7");
    qv::media::ConfigOpResponse resp;
    mm()->config_operation(&req, &resp);
    EXPECT_EQ(resp.context().err_code(), 0);
    EXPECT_EQ(mm()->rtmp_port(), rtmp);
    qv::media::ConfigOpResponse queried;
    mm()->query_config(&req, &queried);
    EXPECT_EQ(queried.config().rtmp_port(), rtmp);

    // A taken port for RTSP: error 300, and the HTTP server asked for in the same call is not moved.
    auto taken = std::make_shared<toolkit::TcpServer>();
    taken->start<mediakit::HttpSession>(0);
    const uint16_t http = free_port();
    qv::media::ConfigOpRequest bad;
    bad.mutable_config()->set_http_port(http);
    bad.mutable_config()->set_rtsp_port(taken->getPort());
    qv::media::ConfigOpResponse failed;
    mm()->config_operation(&bad, &failed);
    EXPECT_EQ(failed.context().err_code(), 300);
    EXPECT_NE(mm()->http_port(), http);
    mm()->query_config(&bad, &queried);
    EXPECT_NE(queried.config().http_port(), http);
}

TEST(MyLogChannel, RendersRepeatsAndFlag) {
    toolkit::Logger logger("engine");
    toolkit::LogContext ctx(toolkit::LWarn, "Rtp.cpp", "onRtp", 42, "");
    ctx << "ssrc mismatch";
    ctx._thread_name = "event poller 0";
    ctx._repeat = 4;
    const std::string text = MyLogChannel::render(logger, ctx);
    EXPECT_EQ(text.rfind("[engine] [", 0), 0u) << text;
    EXPECT_NE(text.find("-event poller 0] Rtp.cpp:42 onRtp | ssrc mismatch\r\n    Last message repeated 4 times"),
              std::string::npos)
        << text;
}

}  // namespace
