/*
 * Drives the push operation of the media service in process, without a network call. Each test
 * builds a target and passes it to call(), which runs the service method, blocks until its closure
 * fires and returns the reply for checking. One test sends a generated stream to two local RTP
 * sinks and stops the senders through their SSRC; the other spoils a valid request one field at a
 * time and expects an error code and text. Both need the media host from the suite set-up and a
 * stream that is registered before the first operation.
 */
#include <gtest/gtest.h>

#include <future>

#include "config/flags.h"
#include "media/KyMediaServiceImpl.h"
#include "rpc/controller.h"
#include "support/node/generated_stream.h"
#include "support/node/media_host.h"
#include "support/rtp_sink.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Turns the completion callback into something a test can block on. It serves one call: a second
// Run would throw, because a promise takes its value once.
class Done : public google::protobuf::Closure {
public:
    void Run() override { _ran.set_value(); }
    bool wait() { return _future.wait_for(10s) == std::future_status::ready; }

private:
    std::promise<void> _ran;
    // Declared after _ran because its initializer takes the future from that promise, and members
    // are built in order of declaration.
    std::future<void> _future = _ran.get_future();
};

class KyMediaServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(test_support::start_media_host()); }

    // The request, controller, reply and closure live on this stack frame, so the wait is also
    // what keeps them alive while the service works on another thread.
    ky::media::PushStreamOpResponse call(ky::media::Operation op, const ky::media::PushStreamInfo& info) {
        ky::media::PushStreamOpRequest request;
        request.set_op(op);
        *request.mutable_info() = info;
        ky::media::PushStreamOpResponse response;
        rpc::Controller cntl;
        Done done;
        _service.MediaPushStreamOperation(&cntl, &request, &response, &done);
        EXPECT_TRUE(done.wait());
        return response;
    }

    // The SSRC is decimal text with a leading zero, as "0100000001", while the sinks count packets
    // by the number, 100000001. The stop requests pass port 0, which a start would be refused for.
    static ky::media::PushStreamInfo target(const std::string& stream, const std::string& ssrc, uint16_t port) {
        ky::media::PushStreamInfo info;
        info.set_app("rtp");
        info.set_stream(stream);
        info.set_host("127.0.0.1");
        info.set_port(port);
        info.set_ssrc(ssrc);
        info.set_mode(ky::media::STREAM_TRANSPORT_UDP);
        return info;
    }

    KyMediaServiceImpl _service;
};

TEST_F(KyMediaServiceTest, StartsAndStopsSendersBySsrc) {
    test_support::GeneratedStream stream("rtp", "push_by_ssrc");
    ASSERT_TRUE(stream.wait_registered(5000));
    test_support::RtpSink first, second;
    // The two senders share one stream and differ in SSRC and destination port, so a stop that
    // matched by stream alone would silence both.
    const auto a = call(ky::media::OP_START, target("push_by_ssrc", "0100000001", first.port()));
    const auto b = call(ky::media::OP_START, target("push_by_ssrc", "0100000002", second.port()));
    for (const auto* reply : {&a, &b}) {
        EXPECT_FALSE(reply->has_context());  // a started push carries no context
        EXPECT_NE(reply->info().src_port(), 0);
        EXPECT_EQ(reply->info().host(), FLAGS_ip);
        EXPECT_EQ(reply->info().stream(), "push_by_ssrc");
    }
    ASSERT_TRUE(test_support::wait_until([&] { return first.packets(100000001) > 20; }, 5000));
    ASSERT_TRUE(test_support::wait_until([&] { return second.packets(100000002) > 20; }, 5000));
    EXPECT_EQ(first.payload_type(), 96);

    // Stopping by SSRC leaves the other sender alone; an empty SSRC stops every sender.
    auto stop = target("push_by_ssrc", "0100000001", 0);
    EXPECT_EQ(call(ky::media::OP_STOP, stop).context().errcode(), 0);
    EXPECT_TRUE(first.goes_quiet(100000001, 500, 5000));
    // The count is taken after the first sender has gone quiet, so growth over the next 300 ms
    // proves that the second one outlived the stop.
    const uint64_t before = second.packets(100000002);
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(second.packets(100000002), before);
    stop.set_ssrc("");
    EXPECT_EQ(call(ky::media::OP_STOP, stop).context().errmsg(), "成功");
    EXPECT_TRUE(second.goes_quiet(100000002, 500, 5000));
}

TEST_F(KyMediaServiceTest, RefusedRequests) {
    test_support::GeneratedStream stream("rtp", "push_refused");
    ASSERT_TRUE(stream.wait_registered(5000));
    // A request with nothing wrong in it. The cases alter one thing each, so a refusal can be put
    // down to that change.
    auto good = target("push_refused", "0100000003", 40000);
    struct Case {
        const char* name;
        ky::media::Operation op;
        std::function<void(ky::media::PushStreamInfo&)> change;
        int code;
        const char* text;
    };
    // The numeric cases sit just past a limit: 4294967296 is 2^32, one more than 32 bits hold, and
    // 65536 is one more than the highest port. A well-formed name that no stream has gives 9,
    // while malformed input gives 4.
    const Case cases[] = {
        {"status op", ky::media::OP_STATUS, [](auto&) {}, 4, "参数错误"},
        {"missing stream", ky::media::OP_START, [](auto& i) { i.set_stream("nobody"); }, 9, "通道不存在"},
        {"slash in stream", ky::media::OP_START, [](auto& i) { i.set_stream("a/b"); }, 4, "参数错误"},
        {"dots in app", ky::media::OP_START, [](auto& i) { i.set_app(".."); }, 4, "参数错误"},
        {"ssrc not a number", ky::media::OP_START, [](auto& i) { i.set_ssrc("12ab"); }, 4, "参数错误"},
        {"ssrc beyond 32 bits", ky::media::OP_START, [](auto& i) { i.set_ssrc("4294967296"); }, 4, "参数错误"},
        {"port 0", ky::media::OP_START, [](auto& i) { i.set_port(0); }, 4, "参数错误"},
        {"port 65536", ky::media::OP_START, [](auto& i) { i.set_port(65536); }, 4, "参数错误"},
        {"no host", ky::media::OP_START, [](auto& i) { i.set_host(""); }, 4, "参数错误"},
        {"source port", ky::media::OP_START, [](auto& i) { i.set_src_port(70000); }, 4, "参数错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's change does not carry over into the next.
        auto info = good;
        c.change(info);
        const auto reply = call(c.op, info);
        EXPECT_EQ(reply.context().errcode(), c.code);
        EXPECT_EQ(reply.context().errmsg(), c.text);
    }
}

}  // namespace
