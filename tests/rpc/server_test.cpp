/*
 * Exercises a live server over loopback from the client's side: HTTP with JSON and protobuf
 * bodies, streamed bodies, baidu_std frames, setup and shutdown. The fixture tests share one
 * server and one service, started once for the suite, so a test must leave both usable. Where
 * exact bytes or the end of a connection matter, a test speaks through a raw socket; otherwise it
 * runs curl and looks at status, head and body. The setup tests build servers of their own,
 * because they stop them or need other settings.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "echo_service.h"
#include "rpc/errors.h"
#include "rpc/server.h"
#include "test_util.h"

namespace {

const char* kEchoService = "rpctest.EchoService";

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new EchoServiceImpl;
        server_ = new rpc::Server;
        // The server takes the service over, so deleting the server in the teardown frees both.
        // Beside the three mappings the default URLs stay open, as /EchoService/Echo and
        // /rpctest.EchoService/Echo.
        ASSERT_EQ(0, server_->AddService(service_, rpc::SERVER_OWNS_SERVICE,
                                         "/gbs/echo => Echo, /gbs/stream => Stream, /files/* => Other",
                                         /*allow_default_url=*/true));
        rpc::ServerOptions opt;
        // Bounds request bodies: one of 70 KiB gets a 413, while streamed replies of 3 MiB pass.
        opt.max_body_size = 64 * 1024;
        ASSERT_EQ(0, server_->Start(0, &opt));
        port_ = server_->listen_port();
        url_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static EchoServiceImpl* service_;
    static rpc::Server* server_;
    static int port_;
    static std::string url_;
};

EchoServiceImpl* ServerTest::service_ = nullptr;
rpc::Server* ServerTest::server_ = nullptr;
int ServerTest::port_ = 0;
std::string ServerTest::url_;

// Posts each body with curl and checks status, type and body of the reply. Integers above 2^53
// have to come back exact, enum values are accepted by number or name and answered by name, and
// repeated slashes in the path are collapsed before matching.
TEST_F(ServerTest, HttpJsonRepliesFollowTheRules) {
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string content_type;
        std::string reply;
    };
    const Case cases[] = {
        {"/EchoService/Echo", R"({"message":"hi","big":9007199254740993,"unknown":{"x":1}})", 200,
         "application/json", R"({"message":"hi","big":9007199254740993})"},
        {"/rpctest.EchoService/Echo", R"({"message":"full"})", 200, "application/json", R"({"message":"full"})"},
        {"/gbs/echo", R"({"color":"BLUE"})", 200, "application/json", R"({"color":"BLUE"})"},
        {"//gbs//echo/", R"({"color":1})", 200, "application/json", R"({"color":"GREEN"})"},
        {"/gbs/echo", "", 200, "application/json", "{}"},
        {"/gbs/echo", R"({"message":"zeros"})", 200, "application/json",
         R"({"message":"zeros","big":0,"count":0,"items":[],"color":"RED","data":"","tags":{},"ratio":0,)"
         R"("flag":false,"ubig":0,"inners":[]})"},
        {"/gbs/echo", "{", 400, "text/plain", ""},
        {"/gbs/echo", R"({"big":"x"})", 400, "text/plain", ""},
        {"/gbs/echo", R"({"fail":"boom"})", 500, "text/plain", "boom"},
        {"/gbs/nothing", "{}", 404, "text/plain", ""},
        {"/files/a//b.ts?x=1", "", 200, "text/plain", "unresolved=a/b.ts"},
        {"/files", "", 200, "text/plain", "unresolved="},
        {"/files/empty", "", 200, "", ""},  // a response without fields has an empty body
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        // POST is forced because a case without a body passes no data option, and curl would then
        // send a GET.
        std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json"};
        if (!c.body.empty()) {
            args.push_back("--data-binary");
            args.push_back(c.body);
        }
        args.push_back(url_ + c.path);
        CurlResult r = curl(args);
        EXPECT_EQ(c.status, r.status);
        // An empty type stands for a reply without any content: no Content-Type and a length of 0.
        if (c.content_type.empty()) {
            EXPECT_EQ(std::string::npos, r.head.find("Content-Type")) << r.head;
            EXPECT_NE(std::string::npos, r.head.find("Content-Length: 0")) << r.head;
        } else {
            EXPECT_NE(std::string::npos, r.head.find("Content-Type: " + c.content_type)) << r.head;
        }
        if (!c.reply.empty()) {
            EXPECT_EQ(c.reply, r.body);
        }
        if (c.status != 200) {
            EXPECT_FALSE(r.body.empty());
        }
        if (c.content_type.empty()) {
            EXPECT_TRUE(r.body.empty());
        }
    }
}

// The reply follows the request's kind, so "bin" comes back as protobuf. For "zeros" the handler
// sets application/json itself, and that choice wins over the request's type.
TEST_F(ServerTest, ProtobufBodyGetsTheReplyItsContentTypeNames) {
    struct Case {
        std::string message;
        std::string content_type;  // of the reply: the request's kind unless the handler chose one
        std::string json;          // the JSON body expected, empty for a protobuf body
    };
    const Case cases[] = {
        {"bin", "application/proto", ""},
        {"zeros", "application/json",
         R"({"message":"zeros","big":-5,"count":0,"items":[],"color":"RED","data":"","tags":{},"ratio":0,)"
         R"("flag":false,"ubig":0,"inners":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        rpctest::EchoRequest req;
        req.set_message(c.message);
        req.set_big(-5);
        // The body goes through a file because serialized protobuf may hold NUL bytes, which a
        // command-line argument cannot carry.
        std::string path = ::testing::TempDir() + "/rpc_req.bin";
        {
            // Scoped so that the stream is flushed and closed before curl reads the file.
            std::ofstream f(path, std::ios::binary);
            f << req.SerializeAsString();
        }
        CurlResult r = curl({"-H", "Content-Type: application/proto", "--data-binary", "@" + path, url_ + "/gbs/echo"});
        std::remove(path.c_str());
        ASSERT_EQ(200, r.status);
        EXPECT_NE(std::string::npos, r.head.find("Content-Type: " + c.content_type + "\r\n")) << r.head;
        if (!c.json.empty()) {
            EXPECT_EQ(c.json, r.body);
            continue;
        }
        rpctest::EchoResponse res;
        ASSERT_TRUE(res.ParseFromString(r.body));
        EXPECT_EQ("bin", res.message());
        EXPECT_EQ(-5, res.big());
    }
}

TEST_F(ServerTest, ExpectContinueAndKeepAlive) {
    CurlResult r = curl({"-H", "Expect: 100-continue", "--data-binary", R"({"message":"later"})", url_ + "/gbs/echo"});
    EXPECT_NE(std::string::npos, r.head.find("100 Continue"));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(R"({"message":"later"})", r.body);

    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    // The body {"message":"a"} is exactly 15 bytes; a wrong length would shift the start of the
    // next request on this reused connection.
    std::string req = "POST /gbs/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n{\"message\":\"a\"}";
    std::string head, body;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(req));
        ASSERT_EQ(200, c.read_http(&head, &body));
        EXPECT_EQ(R"({"message":"a"})", body);
    }
}

// Three requests go out in one send and take 200, 0 and 50 ms. A reply that is ready early has to
// wait for those before it, since HTTP/1.1 pairs pipelined replies with requests by order alone.
// The half-close must not cost an answer; the connection ends after the last one.
TEST_F(ServerTest, PipelinedAndHalfClosedRequestsAreAnsweredInOrder) {
    auto post = [](const std::string& body) {
        return "POST /gbs/echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    RawClient c(port_);
    // The slow first call must not be overtaken; the client stops sending after the last one.
    ASSERT_TRUE(c.send(post(R"({"message":"one","sleep_ms":200})") + post(R"({"message":"two"})") +
                       post(R"({"message":"three","sleep_ms":50})")));
    ::shutdown(c.fd(), SHUT_WR);
    std::string head, body;
    for (const char* expected : {"one", "two", "three"}) {
        ASSERT_EQ(200, c.read_http(&head, &body));
        EXPECT_EQ(std::string(R"({"message":")") + expected + "\"}", body);
    }
    EXPECT_TRUE(c.closed_by_peer());
}

// A client that sends something broken and then half-closes has to see the connection end, not
// hang. A complete HTTP request before the junk still gets its answer, even when the handler is
// slow and the junk may arrive before the reply is ready.
TEST_F(ServerTest, RequestThenJunkThenHalfCloseIsEnded) {
    auto post = [](const std::string& body) {
        return "POST /gbs/echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string frame = make_request_frame(1, kEchoService, "Echo", "");
    struct Case {
        const char* name;
        std::string bytes;
        int status;  // of the HTTP reply read first, 0 for none
    };
    // Lengths are spelled out where the bytes hold NULs, which would cut a plain literal short.
    // The short body announces 99 bytes and sends one, so no reply is due. For the baidu_std cases
    // only the end of the connection is checked.
    const Case cases[] = {
        {"http, junk", post(R"({"message":"a"})") + std::string("\x00\x01junk", 6), 200},
        {"slow http, junk", post(R"({"message":"a","sleep_ms":200})") + "\x7f junk\r\n\r\n", 200},
        {"http, half a header", post(R"({"message":"a"})") + "GET /gbs/ech", 200},
        {"http, body cut short", "POST /gbs/echo HTTP/1.1\r\nContent-Length: 99\r\n\r\n{", 0},
        {"baidu_std, junk", frame + "not a frame at all", 0},
        {"baidu_std, half a frame", frame + std::string("PRPC\0\0", 6), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        ASSERT_TRUE(client.send(c.bytes));
        ::shutdown(client.fd(), SHUT_WR);
        if (c.status != 0) {
            std::string head, body;
            EXPECT_EQ(c.status, client.read_http(&head, &body));
        }
        EXPECT_TRUE(client.closed_by_peer());
    }
}

// Two limits are met: a 70 KiB body against the 64 KiB set in the fixture, and an 80 KiB header
// against the server's default header limit.
TEST_F(ServerTest, OversizedRequestsGet413) {
    CurlResult r = curl({"--data-binary", "{\"message\":\"" + std::string(70 * 1024, 'x') + "\"}", url_ + "/gbs/echo"});
    EXPECT_EQ(413, r.status);
    RawClient c(port_);
    ASSERT_TRUE(c.send("GET /gbs/echo HTTP/1.1\r\nX-Big: " + std::string(80 * 1024, 'y') + "\r\n\r\n"));
    std::string head, body;
    EXPECT_EQ(413, c.read_http(&head, &body));
}

TEST_F(ServerTest, ProgressiveAttachmentStreamsChunkedBodyToTheEnd) {
    // 3145745 bytes: the handler cuts this into 48 pieces of 65536 and one of 17, so full pieces
    // and a short last one are both covered.
    const int64_t total = 3 * 1024 * 1024 + 17;
    CurlResult r = curl({"--data-binary", "{\"big\":" + std::to_string(total) + "}", url_ + "/gbs/stream"});
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.head.find("Transfer-Encoding: chunked"));
    ASSERT_EQ(static_cast<size_t>(total), r.body.size());
    // Samples every 4099th byte against the handler's alphabet pattern: offset 4099 must be 'a' +
    // 17, an 'r'. Losing one 64 KiB piece would shift the letters by 16 and fail here.
    for (size_t i = 0; i < r.body.size(); i += 4099) {
        ASSERT_EQ(static_cast<char>('a' + i % 26), r.body[i]) << i;
    }
}

// A streamed body whose length the handler set goes without chunks and never past that length; one
// that ends short closes the connection, the only end a client can see.
TEST_F(ServerTest, StreamedBodyWithALengthGoesUnchunked) {
    struct Case {
        int64_t announced, sent;
        bool reused;  // the connection answers a next request
    } cases[] = {
        {3 * 1024 * 1024 + 17, 3 * 1024 * 1024 + 17, true}, {0, 0, true}, {1000, 5000, true}, {5000, 1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.sent) + " sent");
        RawClient client(port_);
        std::string body =
            R"({"message":"length=)" + std::to_string(c.announced) + R"(","big":)" + std::to_string(c.sent) + "}";
        // The GET is sent along at once. Its answer can only be read properly if the streamed body
        // ended at exactly the announced byte.
        ASSERT_TRUE(client.send("POST /gbs/stream HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body + "GET /gbs/echo HTTP/1.1\r\n\r\n"));
        std::string head, got;
        if (c.reused) {
            ASSERT_EQ(200, client.read_http(&head, &got));
            EXPECT_NE(std::string::npos, head.find("Content-Length: " + std::to_string(c.announced) + "\r\n")) << head;
            EXPECT_EQ(std::string::npos, head.find("chunked")) << head;
            ASSERT_EQ(static_cast<size_t>(c.announced), got.size());
            for (size_t i = 0; i < got.size(); i += 4099) {
                ASSERT_EQ(static_cast<char>('a' + i % 26), got[i]) << i;
            }
            EXPECT_EQ(200, client.read_http(&head, &got));
            EXPECT_NE(std::string::npos, got.find("{")) << got;
        } else {
            std::string all;
            // With 5000 announced and 1000 sent, the close is the only sign of the end, so
            // everything is read to EOF. What follows the blank line (4 bytes long) must be the
            // 1000 bytes alone, with no answer to the GET.
            EXPECT_TRUE(client.read_to_end(&all));
            EXPECT_EQ(all.size() - all.find("\r\n\r\n") - 4, static_cast<size_t>(c.sent));
        }
    }
}

// Ranges of a file leave from the file, in order with written bytes, chunked or not; a range past the
// file's end breaks the body off.
TEST_F(ServerTest, FileRangesOfAStreamedBodyArriveFromTheFile) {
    const std::string path = ::testing::TempDir() + "/rpc-ranges.bin";
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // i * 7 alone repeats every 256 bytes; i / 1021 shifts it slowly, so a piece sent from a wrong
    // offset does not match. One 64 KiB piece further on, the sum has moved by 64 or 65 beyond the
    // repeating part.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 1021);
    // A temporary stream, closed at the end of the statement, so the file is complete before the
    // server opens it.
    std::ofstream(path, std::ios::binary) << content;
    const int64_t size = static_cast<int64_t>(content.size());
    struct Case {
        std::string message;
        int64_t big;
        bool whole;
    } cases[] = {{"", size, true},
                 {"length=" + std::to_string(size), size, true},
                 {"", size + 65536, false},
                 {"length=" + std::to_string(size + 65536), size + 65536, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " " + std::to_string(c.big));
        CurlResult r =
            curl({"--data-binary",
                  R"({"message":")" + c.message + R"(","big":)" + std::to_string(c.big) + R"(,"file":")" + path + "\"}",
                  url_ + "/gbs/stream"});
        if (!c.whole) {
            EXPECT_EQ(0, r.status);  // curl saw the body end short
            continue;
        }
        EXPECT_EQ(200, r.status);
        // Without a message no length is announced, so the body is chunked; with "length=" it is
        // not.
        EXPECT_EQ(c.message.empty(), r.head.find("Transfer-Encoding: chunked") != std::string::npos) << r.head;
        // Compared as a boolean so that a mismatch does not print 3 MiB of bytes.
        EXPECT_TRUE(r.body == content);
    }
    std::remove(path.c_str());
}

// The handler completes its call before the body is written, so closing at that moment would cut
// the body. The close the client asked for has to wait for the end of the stream.
TEST_F(ServerTest, StreamedBodyIsWholeWhenTheClientAsksToClose) {
    CurlResult r = curl({"-H", "Connection: close", "--data-binary", "{\"big\":300000}", url_ + "/gbs/stream"});
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(300000u, r.body.size());
}

TEST_F(ServerTest, AbortedStreamClosesWithoutTheFinalChunk) {
    RawClient c(port_);
    std::string body = R"({"message":"abort","big":100000})";
    ASSERT_TRUE(c.send("POST /gbs/stream HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body));
    std::string got;
    EXPECT_TRUE(c.read_to_end(&got));
    EXPECT_NE(std::string::npos, got.find("Transfer-Encoding: chunked"));
    EXPECT_EQ(std::string::npos, got.find("\r\n0\r\n\r\n"));  // a client cannot take it as complete
    EXPECT_TRUE(service_->wait_stream_stopped());
}

// A HEAD reply carries the header fields but no body. The handler still writes its 100000 bytes,
// which must be kept off the wire, or the client would take them for the start of the next reply.
TEST_F(ServerTest, HeadOfAStreamedReplyHasNoBody) {
    RawClient c(port_);
    std::string body = R"({"big":100000})";
    ASSERT_TRUE(c.send("HEAD /gbs/stream HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body + "GET /gbs/echo HTTP/1.1\r\n\r\n"));
    std::string head, next_body;
    ASSERT_EQ(200, c.read_http(&head, &next_body));  // no Content-Length: takes the head alone
    EXPECT_NE(std::string::npos, head.find("Transfer-Encoding: chunked"));
    // The next bytes on the connection are the answer to the GET, not chunks of the HEAD's body.
    EXPECT_EQ(200, c.read_http(&head, &next_body));
    EXPECT_NE(std::string::npos, next_body.find("{"));
}

TEST_F(ServerTest, ClientGoneMidStreamStopsTheWriter) {
    {
        // The scope closes the socket while the handler is still writing, since "forever" has no
        // end of its own.
        RawClient c(port_);
        std::string body = R"({"message":"forever"})";
        ASSERT_TRUE(c.send("POST /gbs/stream HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
        ASSERT_TRUE(c.fill(256 * 1024));  // the stream is flowing
    }
    EXPECT_TRUE(service_->wait_stream_stopped());
}

// By default SIGPIPE would end the whole process on such a write. The fixture has started a server
// by now, and with one running the write has to report EPIPE instead.
TEST_F(ServerTest, AWriteToAPeerThatLeftFailsInsteadOfEndingTheProcess) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    close(pair[1]);
    errno = 0;
    EXPECT_EQ(-1, send(pair[0], "x", 1, 0));  // no MSG_NOSIGNAL, as an HTTP client library writes
    EXPECT_EQ(EPIPE, errno);
    close(pair[0]);
}

// Four calls share one connection and go out in one send: a slow one, a fast one with an
// attachment, an unknown service and an unknown method. Replies are stored by correlation id
// because they need not come in the order of the calls, and four distinct ids show that none was
// answered twice.
TEST_F(ServerTest, BaiduStdCallsInFlightAnswerByCorrelationId) {
    RawClient c(port_);
    auto payload = [](const std::string& msg, int sleep_ms) {
        rpctest::EchoRequest r;
        r.set_message(msg);
        r.set_sleep_ms(sleep_ms);
        return r.SerializeAsString();
    };
    std::string batch = make_request_frame(11, kEchoService, "Echo", payload("slow", 1000)) +
                        make_request_frame(12, kEchoService, "Echo", payload("fast", 0), "att") +
                        make_request_frame(13, "rpctest.Nope", "Echo", "") +
                        make_request_frame(14, kEchoService, "Nope", "");
    ASSERT_TRUE(c.send(batch));
    std::map<int64_t, rpc::baidu_std::Frame> got;
    std::vector<int64_t> order;
    for (int i = 0; i < 4; ++i) {
        rpc::baidu_std::Frame f;
        ASSERT_TRUE(c.read_frame(&f));
        order.push_back(f.meta.correlation_id());
        got[f.meta.correlation_id()] = f;
    }
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(11, order.back());  // the slow call does not hold up the others
    rpctest::EchoResponse res;
    ASSERT_TRUE(res.ParseFromString(got[11].payload));
    EXPECT_EQ("slow", res.message());
    ASSERT_TRUE(res.ParseFromString(got[12].payload));
    EXPECT_EQ("fast", res.message());
    EXPECT_EQ("att", got[12].attachment);
    EXPECT_EQ(0, got[12].meta.response().error_code());
    EXPECT_EQ(rpc::ENOSERVICE, got[13].meta.response().error_code());
    EXPECT_EQ(rpc::ENOMETHOD, got[14].meta.response().error_code());
    EXPECT_FALSE(got[14].meta.response().error_text().empty());
}

// The good connection is used before and after the bad ones, so a server that crashed or closed
// everything would be noticed. Each bad frame gets a connection of its own.
TEST_F(ServerTest, AbsurdFrameClosesOnlyItsConnection) {
    RawClient good(port_);
    ASSERT_TRUE(good.send(make_request_frame(1, kEchoService, "Echo", "")));
    rpc::baidu_std::Frame f;
    ASSERT_TRUE(good.read_frame(&f));

    // After the 4 magic bytes come the body size and the meta size, 4 bytes each, high byte first.
    // In the second frame a body of 4 cannot hold a meta of 9; in the third the sizes agree, but
    // the two bytes are no valid meta.
    const std::string bad_frames[] = {
        std::string("PRPC\xff\xff\xff\xff\x00\x00\x00\x01", 12),  // body beyond any limit
        std::string("PRPC\x00\x00\x00\x04\x00\x00\x00\x09", 12),  // meta larger than the body
        std::string("PRPC\x00\x00\x00\x02\x00\x00\x00\x02\xff\xff", 14),  // meta that does not parse
    };
    for (const std::string& frame : bad_frames) {
        RawClient bad(port_);
        ASSERT_TRUE(bad.send(frame));
        EXPECT_TRUE(bad.closed_by_peer());
    }
    ASSERT_TRUE(good.send(make_request_frame(2, kEchoService, "Echo", "")));
    ASSERT_TRUE(good.read_frame(&f));
    EXPECT_EQ(2, f.meta.correlation_id());
}

TEST(ServerSetupTest, AddServiceChecksMappingsAndOwnership) {
    std::atomic<bool> owned_gone{false};
    std::atomic<bool> borrowed_gone{false};
    EchoServiceImpl borrowed(&borrowed_gone);
    {
        rpc::Server server;
        auto* owned = new EchoServiceImpl(&owned_gone);
        struct Case {
            std::string mappings;
            int rc;
        };
        const Case rejected[] = {
            {"/a => Nope", -1},              // unknown method
            {"/a => Echo, /a/ => Other", -1},  // same path after normalising
            {"/a/*/b/* => Echo", -1},         // two wildcards
            {"/a* => Echo", -1},              // "*" not after "/"
            {"a => Echo", -1},                // relative path
            {"/a Echo", -1},                  // no arrow
        };
        // A refusal must not take the service over: the same pointer is offered six times in vain
        // and then accepted.
        for (const Case& c : rejected) EXPECT_EQ(c.rc, server.AddService(owned, rpc::SERVER_OWNS_SERVICE, c.mappings)) << c.mappings;
        ASSERT_EQ(0, server.AddService(owned, rpc::SERVER_OWNS_SERVICE, " /web/* => Other ,/x => Echo"));
        EXPECT_EQ(-1, server.AddService(&borrowed, rpc::SERVER_DOESNT_OWN_SERVICE, "/y => Echo"));  // same service name
        EXPECT_EQ(owned, server.FindServiceByFullName(kEchoService));
        ASSERT_EQ(0, server.Start(0, nullptr));
        std::string url = "http://127.0.0.1:" + std::to_string(server.listen_port());
        EXPECT_EQ(404, curl({url + "/EchoService/Echo"}).status);  // mappings without default URLs
        EXPECT_EQ(404, curl({url + "/rpctest.EchoService/Echo"}).status);
        EXPECT_EQ(200, curl({url + "/x"}).status);
        EXPECT_EQ("unresolved=js/app.js", curl({url + "/web/js/app.js"}).body);

        rpc::Server second;
        EXPECT_EQ(-1, second.Start(server.listen_port(), nullptr));  // port taken
    }
    EXPECT_TRUE(owned_gone.load());
    EXPECT_FALSE(borrowed_gone.load());
}

TEST(ServerSetupTest, IdleConnectionsAreClosed) {
    rpc::Server server;
    EchoServiceImpl service;
    ASSERT_EQ(0, server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE));
    rpc::ServerOptions opt;
    opt.idle_timeout_sec = 1;
    ASSERT_EQ(0, server.Start(0, &opt));
    // Connects and sends nothing, so the 1 s idle limit is what has to end the connection.
    RawClient c(server.listen_port());
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.closed_by_peer());  // within the client's 5 s read timeout
}

// Keeps the completions of the Echo calls for the test to run.
class ParkingService : public rpctest::EchoService {
public:
    // done is kept and not run, so the call stays open until the test completes it. The response
    // is filled before parking, because the test may run the closure as soon as the mutex is free.
    void Echo(google::protobuf::RpcController*, const rpctest::EchoRequest* req, rpctest::EchoResponse* res,
              google::protobuf::Closure* done) override {
        res->set_message(req->message());
        std::lock_guard<std::mutex> lock(mu_);
        parked_.push_back(done);
        cv_.notify_all();
    }
    // Hands over the closures parked so far, after waiting up to 5 s for n of them. A timeout
    // returns fewer, so the caller has to check the count. The list is left empty, so no closure
    // is handed out twice.
    std::vector<google::protobuf::Closure*> wait_parked(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return parked_.size() >= n; });
        return std::exchange(parked_, {});
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<google::protobuf::Closure*> parked_;
};

// Forty callers wait while their calls are parked; then all are completed and the server is
// stopped at once. Replies still on their way out have to be delivered before the connections
// close, both for callers that asked to close and for those that keep the connection.
TEST(ServerSetupTest, RepliesGivenRightBeforeTheStopReachTheirCallers) {
    constexpr size_t kCallers = 40;
    for (const char* connection : {"close", "keep-alive"}) {
        rpc::Server server;
        ParkingService service;
        ASSERT_EQ(0, server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE));
        ASSERT_EQ(0, server.Start(0, nullptr));
        const std::string body = R"({"message":"last"})";
        std::vector<std::unique_ptr<RawClient>> callers;
        for (size_t i = 0; i < kCallers; ++i) {
            callers.push_back(std::make_unique<RawClient>(server.listen_port()));
            ASSERT_TRUE(callers.back()->send(std::string("POST /rpctest.EchoService/Echo HTTP/1.1\r\nHost: x\r\n"
                                                         "Connection: ") +
                                             connection + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body));
        }
        auto parked = service.wait_parked(kCallers);
        ASSERT_EQ(parked.size(), kCallers);
        for (auto* done : parked) done->Run();
        server.Stop(0);
        server.Join();
        size_t answered = 0;
        // Read only after Join(): the replies have to be in the sockets by now, as the server no
        // longer runs to send them.
        for (auto& c : callers) {
            std::string head, reply;
            answered += c->read_http(&head, &reply) == 200 && reply.find("\"message\":\"last\"") != std::string::npos;
        }
        EXPECT_EQ(answered, kCallers) << connection;
    }
}

TEST(ServerSetupTest, RunUntilAskedToQuitReturnsOnSigterm) {
    rpc::Server server;
    EchoServiceImpl service;
    ASSERT_EQ(0, server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE));
    ASSERT_EQ(0, server.Start(0, nullptr));
    EXPECT_FALSE(rpc::Server::IsAskedToQuit());  // also installs the handlers
    // Waits 100 ms so that the main thread is normally inside RunUntilAskedToQuit(). The handler
    // has to be installed by then, or SIGTERM would end the process.
    std::thread killer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::raise(SIGTERM);
    });
    server.RunUntilAskedToQuit();
    killer.join();
    EXPECT_TRUE(rpc::Server::IsAskedToQuit());
    // RunUntilAskedToQuit() has to stop the server as well, since the test makes no Stop() call.
    EXPECT_FALSE(server.IsRunning());
}

}  // namespace
