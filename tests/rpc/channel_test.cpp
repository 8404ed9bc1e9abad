/*
 * Drives a client channel against an in-process server over loopback, with the same test bodies
 * run once per protocol name. The fixture starts the server on a free port and points the channel
 * at it; the tests then make blocking calls (null closure) and asynchronous ones (a closure that
 * signals a condition variable). Requests, responses and controllers live on the test's stack, so
 * a test has to wait for its closures before it returns. The address checks need no server and use
 * channels of their own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "echo_service.h"
#include "rpc/channel.h"
#include "rpc/errors.h"
#include "rpc/server.h"
#include "test_util.h"

namespace {

class Done : public google::protobuf::Closure {
public:
    void Run() override {
        std::lock_guard<std::mutex> lock(mu);
        ran = true;
        // Notified with the mutex held: a waiter cannot return from wait() until Run() has let go
        // of it, so the test may destroy this object right after.
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(mu);
        // ran stays set, so a completion that came before the wait returns at once; false means 10
        // s passed without one.
        return cv.wait_for(lock, std::chrono::seconds(10), [this] { return ran; });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
};

class ChannelTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_EQ(0, server_.AddService(&service_, rpc::SERVER_DOESNT_OWN_SERVICE));
        ASSERT_EQ(0, server_.Start(0, nullptr));
        addr_ = "localhost:" + std::to_string(server_.listen_port());
        rpc::ChannelOptions opt;
        opt.protocol = GetParam();
        opt.timeout_ms = 2000;
        ASSERT_EQ(0, channel_.Init(addr_.c_str(), &opt));
    }

    // Declared before server_ so that it is destroyed after it: the server only borrows the
    // service.
    EchoServiceImpl service_;
    rpc::Server server_;
    std::string addr_;
    rpc::Channel channel_;
};

TEST_P(ChannelTest, SyncAndAsyncCalls) {
    rpctest::EchoService_Stub stub(&channel_);
    rpc::Controller cntl;
    rpctest::EchoRequest req;
    req.set_message("sync");
    // 2^60 does not fit in 32 bits, so a narrowed field would come back as 0.
    req.set_big(1LL << 60);
    rpctest::EchoResponse res;
    stub.Echo(&cntl, &req, &res, nullptr);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("sync", res.message());
    EXPECT_EQ(1LL << 60, res.big());

    constexpr int kCalls = 8;
    rpc::Controller cntls[kCalls];
    rpctest::EchoRequest reqs[kCalls];
    rpctest::EchoResponse resps[kCalls];
    Done dones[kCalls];
    for (int i = 0; i < kCalls; ++i) {
        reqs[i].set_message("m" + std::to_string(i));
        // Call 0 sleeps 80 ms and call 7 only 10 ms, so replies tend to come in reverse order and
        // each must still reach its own response.
        reqs[i].set_sleep_ms((kCalls - i) * 10);
        stub.Echo(&cntls[i], &reqs[i], &resps[i], &dones[i]);
    }
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(dones[i].wait());
        EXPECT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
        EXPECT_EQ("m" + std::to_string(i), resps[i].message());
    }

    rpc::Controller failed;
    req.set_fail("bad thing");
    stub.Echo(&failed, &req, &res, nullptr);
    EXPECT_TRUE(failed.Failed());
    EXPECT_NE(std::string::npos, failed.ErrorText().find("bad thing"));
}

TEST_P(ChannelTest, AsyncDoneRunsOffTheIoThread) {
    // A completion that blocks must not hold up other calls of the channel.
    rpctest::EchoService_Stub stub(&channel_);
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    rpc::Controller cntl;
    rpctest::EchoRequest req;
    rpctest::EchoResponse res;
    struct Blocking : google::protobuf::Closure {
        std::mutex* m;
        std::condition_variable* c;
        bool* in;
        bool* rel;
        void Run() override {
            std::unique_lock<std::mutex> lock(*m);
            *in = true;
            c->notify_all();
            // Blocks until the test sets released, but for 5 s at most, so a test that gave up
            // cannot hang it.
            c->wait_for(lock, std::chrono::seconds(5), [this] { return *rel; });
            *in = false;
            c->notify_all();
        }
    } blocking_done;
    blocking_done.m = &mu;
    blocking_done.c = &cv;
    blocking_done.in = &entered;
    blocking_done.rel = &released;
    google::protobuf::Closure* blocking = &blocking_done;
    stub.Echo(&cntl, &req, &res, blocking);
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
    }
    rpc::Controller second;
    req.set_message("meanwhile");
    stub.Echo(&second, &req, &res, nullptr);
    EXPECT_FALSE(second.Failed()) << second.ErrorText();
    EXPECT_EQ("meanwhile", res.message());
    std::unique_lock<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
    // Run() still uses mu, cv and the flags on this stack; its clearing of entered, under the same
    // mutex, is the sign that they may go.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !entered; }));
}

TEST_P(ChannelTest, DeadlineExceeded) {
    rpctest::EchoService_Stub stub(&channel_);
    rpc::Controller cntl;
    cntl.set_timeout_ms(50);
    rpctest::EchoRequest req;
    req.set_sleep_ms(1000);
    rpctest::EchoResponse res;
    stub.Echo(&cntl, &req, &res, nullptr);
    EXPECT_EQ(rpc::ERPCTIMEDOUT, cntl.ErrorCode());
    // The channel stays usable and the late reply is dropped.
    rpc::Controller next;
    req.set_sleep_ms(0);
    req.set_message("after");
    stub.Echo(&next, &req, &res, nullptr);
    ASSERT_FALSE(next.Failed()) << next.ErrorText();
    EXPECT_EQ("after", res.message());
}

TEST_P(ChannelTest, ServerGoneFailsPendingCalls) {
    rpctest::EchoService_Stub stub(&channel_);
    rpc::Controller cntl;
    rpctest::EchoRequest req;
    req.set_sleep_ms(1000);
    rpctest::EchoResponse res;
    Done done;
    stub.Echo(&cntl, &req, &res, &done);
    // Gives the request time to reach the handler, so that the stop hits a call in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_.Stop(0);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(rpc::EFAILEDSOCKET, cntl.ErrorCode()) << cntl.ErrorText();
    server_.Join();

    rpc::Controller again;
    req.set_sleep_ms(0);
    stub.Echo(&again, &req, &res, nullptr);
    EXPECT_EQ(rpc::EFAILEDSOCKET, again.ErrorCode());  // connect refused
}

INSTANTIATE_TEST_SUITE_P(Protocols, ChannelTest, ::testing::Values("baidu_std", "http"));

TEST(ChannelInitTest, RejectsBadAddresses) {
    // In order: no port, empty port, empty host, port above 65535, trailing letter, and a name
    // under the reserved .invalid domain, which does not resolve.
    const char* bad[] = {"127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:70000", "127.0.0.1:8x", "no.such.host.invalid:80"};
    for (const char* addr : bad) {
        rpc::Channel ch;
        EXPECT_EQ(-1, ch.Init(addr, nullptr)) << addr;
    }
    rpc::ChannelOptions opt;
    // The address is well formed here, so only the protocol name can cause the refusal.
    opt.protocol = "grpc";
    rpc::Channel ch;
    EXPECT_EQ(-1, ch.Init("127.0.0.1:1", &opt));
}

}  // namespace
