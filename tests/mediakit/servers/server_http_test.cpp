/*
 * Drives freshly started servers from outside, with raw bytes over loopback sockets and with curl,
 * ffmpeg and ffprobe, and compares status lines, bodies and hashes of decoded pictures with what
 * is expected. The tests that steer the servers do it by listening to broadcasts: the callback
 * gets an invoker and answers through it, at once or later from another thread. Listeners and
 * configuration are shared by the whole process, so a test has to take back what it registers or
 * sets before the next one runs. In a test a Listener is declared after the servers, so it is
 * unregistered before they are destroyed.
 */
#include "test_server.h"

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpResponseInvoker.h"
#include "mediakit/Server/ServerConfig.h"
#include "support/net.h"
#include "support/wait.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace mediakit;
using namespace mediakit::test;

namespace {

const char *kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin ";

// Sends raw bytes and returns everything the server answers until it closes or goes quiet.
std::string exchange(uint16_t port, const std::string &request, int quiet_ms = 500) {
    int fd = test_support::connect_loopback(port);
    if (fd < 0) {
        // Text rather than an empty string, because callers read an empty answer as a connection
        // closed without a reply.
        return "connect failed";
    }
    // The limit applies to one read, not to the whole exchange. A timeout gives -1 and a close
    // gives 0, and both end the loop below, so the result does not tell them apart. A connection
    // that the server keeps open costs the caller quiet_ms of waiting.
    test_support::set_receive_timeout(fd, quiet_ms);
    (void)!write(fd, request.data(), request.size());
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

// Its address is the key under which callbacks are registered, so it must stay in place while they
// are active. Removal in the destructor also covers a test that leaves early through a failed
// ASSERT.
struct Listener {
    ~Listener() { toolkit::NoticeCenter::Instance().delListener(this); }
};

// Publishers get HLS output, written always or only for readers.
void admitWithHls(Listener &tag, bool on_demand) {
    // The callback runs long after this function has returned, so it holds on_demand by value.
    toolkit::NoticeCenter::Instance().addListener(
        &tag, kBroadcastMediaPublish,
        [on_demand](const MediaOriginType &, const MediaInfo &, const PublishAuthInvoker &invoker, toolkit::SockInfo &) {
            ProtocolOption option;
            option.enable_hls = true;
            option.hls_demand = on_demand;
            // The empty first argument is the error text: none means the publisher is admitted,
            // with these options for its stream.
            invoker("", option);
        });
}

} // namespace

TEST(HttpServer, FilesWithRangesAndSafePaths) {
    TestServers servers;
    std::string content;
    // The alphabet repeats every 26 bytes, so a range shifted by a few bytes gives different text:
    // bytes 10-19 are "klmnopqrst", and the last five, from 4995 (4995 % 26 = 3), are "defgh".
    for (int i = 0; i < 5000; ++i) content.push_back(char('a' + i % 26));
    std::filesystem::create_directories(servers.httpRoot() + "/dir");
    std::ofstream(servers.httpRoot() + "/dir/file.txt", std::ios::binary) << content;
    // One level above the HTTP root: this name is the target of the path escapes, and with ".body"
    // added it is where curl stores each answer.
    auto out = servers.httpRoot() + "/../curl.out";
    struct Case {
        const char *args;
        const char *path;
        std::string code;
        std::string body; // expected body, "*" = not checked
    };
    // Range ends are inclusive, so 10-19 is ten bytes, and -5 means the last five. A start beyond
    // the 5000 bytes and a reversed range both expect 416. Without --path-as-is curl would resolve
    // the ".." itself and the server would never see it.
    const std::vector<Case> cases = {
        {"", "dir/file.txt", "200", content},
        {"-r 10-19", "dir/file.txt", "206", content.substr(10, 10)},
        {"-r 4990-", "dir/file.txt", "206", content.substr(4990)},
        {"-r -5", "dir/file.txt", "206", content.substr(4995)},
        {"-r 6000-7000", "dir/file.txt", "416", ""},
        {"-r 20-10", "dir/file.txt", "416", ""},
        {"-I", "dir/file.txt", "200", "*"},
        {"", "dir/", "404", "*"},                   // no listing unless configured
        {"", "missing.txt", "404", "*"},
        {"--path-as-is", "../curl.out", "403", "*"}, // never above the root
        {"--path-as-is", "dir/../../curl.out", "403", "*"},
        {"", "dir/file.txt%00.png", "403", "*"},     // NUL
    };
    // The file really exists, so a server that followed the ".." would find something to send.
    std::ofstream(out) << "outside";
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.path);
        // The body goes to the file and -w prints only the status, so the output of the command is
        // the bare code.
        auto code = run(std::string("curl -s -o ") + out + ".body -w '%{http_code}' " + c.args + " " + servers.httpUrl(c.path));
        EXPECT_EQ(code, c.code);
        if (std::string(c.body) != "*") {
            std::ifstream in(out + ".body", std::ios::binary);
            std::string got((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(got, c.body);
        }
    }
    // HEAD: length of the file, no body
    auto head = exchange(servers.httpPort(), "HEAD /dir/file.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 5000"), std::string::npos) << head;
    // The 4 skips the blank line that ends the headers; whatever follows would be a body.
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
    std::filesystem::remove(out);
    std::filesystem::remove(out + ".body");
}

TEST(HttpServer, RequestListenerAnswersFromAnotherThread) {
    TestServers servers;
    Listener tag;
    toolkit::NoticeCenter::Instance().addListener(
        &tag, kBroadcastHttpRequest,
        [](const Parser &req, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &) {
            // Returning with consumed untouched leaves the request to the server's usual handling,
            // which is how /missing gets its 404.
            if (req.url() != "/index/api/echo") return;
            // Has to be set before the callback returns, since the answer itself comes later from
            // the thread.
            consumed = true;
            // Copied out of the request, because the thread may run after req is gone.
            auto text = req.getUrlArgs().count("v") ? req.getUrlArgs().at("v") : std::string();
            std::thread([invoker, text]() {
                StrCaseMap headers;
                headers["Content-Type"] = "application/json";
                invoker(200, headers, "{\"v\":\"" + text + "\"}");
                invoker(500, headers, "second answer is ignored");
            }).detach();
        });
    // keep-alive: two requests on one connection, the first consumed by the listener
    auto answer = exchange(servers.httpPort(),
                           "GET /index/api/echo?v=a%20b HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    // The %20 of the query comes back as a space, so the listener sees decoded arguments.
    EXPECT_NE(answer.find("{\"v\":\"a b\"}"), std::string::npos) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("second answer"), std::string::npos);
}

TEST(Servers, HostileRequestsGetErrorsOrClosedConnections) {
    TestServers servers;
    struct Case {
        const char *name;
        uint16_t port;
        std::string request;
        std::string expect; // start of the answer; "" = closed without answer
    };
    std::string huge_header = "GET / HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\n\r\n";
    // One version byte and the 1536 bytes of C1. The further 1536 zero bytes appended below stand
    // for C2, so the whole handshake and the bad chunk go out in one write, without waiting for
    // the server's half.
    std::string rtmp_c0c1(1537, '\0');
    rtmp_c0c1[0] = 3;
    // after the handshake: a chunk announcing a 16 MB message
    std::string rtmp_bad = rtmp_c0c1 + std::string(1536, '\0') + std::string("\x03\x00\x00\x00\xFF\xFF\xFF\x14\x00\x00\x00\x00", 12);
    // Each case gets its own connection. Only the start of the answer is compared, so headers and
    // wording after the status code may change freely.
    const std::vector<Case> cases = {
        {"rtsp no cseq", servers.rtspPort(), "OPTIONS rtsp://h/a/b RTSP/1.0\r\n\r\n", "RTSP/1.0 400"},
        {"rtsp bad cseq", servers.rtspPort(), "OPTIONS rtsp://h/a/b RTSP/1.0\r\nCSeq: x1\r\n\r\n", "RTSP/1.0 400"},
        {"rtsp bad transport", servers.rtspPort(),
         "SETUP rtsp://h/a/b/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast\r\n\r\n", "RTSP/1.0 404"},
        {"rtsp garbage", servers.rtspPort(), "\x01\x02\x03 nonsense\r\n\r\n", "RTSP/1.0 400"},
        {"rtsp huge body", servers.rtspPort(), "ANNOUNCE rtsp://h/a/b RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n",
         "RTSP/1.0 413"},
        {"http huge header", servers.httpPort(), huge_header, "HTTP/1.1 431"},
        {"http garbage", servers.httpPort(), "\x16\x03\x01 not http\r\n\r\n", "HTTP/1.1 400"},
        {"http post", servers.httpPort(), "DELETE /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"rtmp bad version", servers.rtmpPort(), std::string("\x06", 1) + std::string(1536, 'x'), ""},
        {"rtmp absurd message", servers.rtmpPort(), rtmp_bad, "\x03"}, // S0S1S2, then closed
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = exchange(c.port, c.request);
        EXPECT_EQ(answer.substr(0, c.expect.size()), c.expect) << answer.substr(0, 80);
        // An empty prefix matches any answer, so these cases need their own check that nothing
        // came back.
        if (c.expect.empty()) {
            EXPECT_TRUE(answer.empty());
        }
    }
    // the servers still serve others
    EXPECT_NE(exchange(servers.rtspPort(), "OPTIONS rtsp://h/a/b RTSP/1.0\r\nCSeq: 7\r\n\r\n").find("CSeq: 7"), std::string::npos);
}

// A client that sends one header line at a time keeps its connection no longer than the request
// deadline: 408, then the server closes.
TEST(HttpServer, RequestNotWholeInTimeGets408AndTheConnectionCloses) {
    TestServers servers;
    int fd = test_support::connect_loopback(servers.httpPort());
    ASSERT_GE(fd, 0);
    // This timeout also sets the pace: each round waits up to a second for an answer, so about one
    // header line goes out per second and 60 rounds bound the test to about a minute.
    test_support::set_receive_timeout(fd, 1000);
    // Has no blank line at the end, and none is sent later, so the request never becomes complete.
    const std::string start = "GET /index.html HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(write(fd, start.data(), start.size()), ssize_t(start.size()));
    std::string answer;
    bool closed = false;
    for (int line = 0; line < 60 && !closed; ++line) {
        const std::string header = "X-Slow: " + std::to_string(line) + "\r\n";
        // Sending stops once an answer has begun: writing to a connection the server is closing
        // could bring a reset, and read would then give -1 instead of the 0 that counts as closed.
        if (answer.empty()) (void)!write(fd, header.data(), header.size());
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) answer.append(buf, size_t(n));
        // Zero is an orderly close; -1 is the receive timeout, after which the next header line is
        // sent.
        closed = n == 0;
    }
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 29), "HTTP/1.1 408 Request Timeout\r") << answer.substr(0, 80);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(closed);
}

// HLS enabled by the publish hook: segments and playlist below the HTTP root, read by ffmpeg. The
// segments carry AAC, and leave G.711 out (it has no standard stream type in MPEG-TS).
TEST(HlsRecorder, PlaylistAndSegmentsPlay) {
    TestServers servers;
    Listener tag;
    admitWithHls(tag, false);
    // The second value is the sorted list of codec names expected from ffprobe, one on each line.
    for (auto [audio, streams] : {std::pair{"aac", "aac\nh264\n"}, {"pcma", "h264\n"}}) {
        SCOPED_TRACE(audio);
        const std::string path = std::string("live/hls_") + audio + "/hls.m3u8";
        auto src = sampleFile("h264", audio, 6);
        auto want = decodedHashes("-i " + src, 'v');
        // Copying the streams keeps the encoded pictures, so their decoded hashes can be compared
        // with the source's. The call returns only when the publisher has finished.
        run(std::string(kFfmpeg) + "-re -i " + src + " -c copy -f flv " +
            servers.rtmpUrl(std::string("live/hls_") + audio));
        // the stream's end closes the playlist
        std::string playlist;
        // The playlist is fetched again every 50 ms for up to ten seconds, and the last one
        // fetched is shown on failure.
        EXPECT_TRUE(test_support::wait_until(
            [&] {
                playlist = run("curl -s " + servers.httpUrl(path));
                return playlist.find("#EXT-X-ENDLIST") != std::string::npos;
            },
            10000, 50))
            << playlist;
        EXPECT_NE(playlist.find("#EXTINF:2.000,"), std::string::npos) << playlist;
        auto got = decodedHashes("-i " + servers.httpUrl(path), 'v');
        EXPECT_TRUE(matchesFromKeyFrame(got, want, 25)) << got.size() << " pictures";
        EXPECT_GE(got.size(), 100u);
        // ffprobe can list an MPEG-TS stream under its program and again on its own; sort -u
        // merges the repeats and grep drops blank lines.
        EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + servers.httpUrl(path) +
                      " | sort -u | grep ."),
                  streams);
    }
}

// On-demand HLS: nothing is written until a player asks for the playlist; that player waits for it
// and then reads every picture from a key frame to the end of the stream.
TEST(HlsRecorder, OnDemandWritesOnlyForReaders) {
    TestServers servers;
    Listener tag;
    admitWithHls(tag, true);
    auto src = sampleFile("h264", "aac", 8);
    auto want = decodedHashes("-i " + src, 'v');
    // Runs beside the test, since both the directory check and the player need the stream while it
    // is live.
    auto publisher = runAsync(std::string(kFfmpeg) + "-re -i " + src + " -c copy -f flv " + servers.rtmpUrl("live/hlsd"));
    // Longer than one 2 second segment, so a recorder that wrote without readers would have left
    // files by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    auto dir = std::filesystem::path(servers.httpRoot()) / "live" / "hlsd";
    size_t files = 0;
    // Without a directory the iterator reports through ec instead of throwing, and that counts as
    // no files.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it) {
        ++files;
    }
    EXPECT_EQ(files, 0u);
    auto got = decodedHashes("-i " + servers.httpUrl("live/hlsd/hls.m3u8"), 'v');
    publisher.get();
    EXPECT_TRUE(matchesFromKeyFrame(got, want, 25)) << got.size() << " pictures";
    EXPECT_GE(got.size(), 50u);
    // The player came about three seconds late, so the full number of pictures would mean that the
    // recorder had kept earlier ones.
    EXPECT_LT(got.size(), want.size());
}

// A play listener may refuse players; the others are admitted (and here wait for a stream that
// never comes, which ends in "not found").
TEST(Servers, PlayListenerRefusesPlayers) {
    TestServers servers;
    // Shorter than the 1500 ms that exchange waits below, so the "not found" answer arrives before
    // the client gives up.
    toolkit::mINI::Instance().set("general.maxStreamWaitMS", "300");
    Listener tag;
    toolkit::NoticeCenter::Instance().addListener(
        &tag, kBroadcastMediaPlayed,
        [](const MediaInfo &info, const std::function<void(const std::string &)> &invoker, toolkit::SockInfo &) {
            // An empty string admits the player; any text refuses it, seen here as 401 over both
            // HTTP and RTSP.
            invoker(info.app == "deny" ? "refused" : "");
        });
    struct Case {
        uint16_t port;
        std::string request, expect;
    };
    const std::vector<Case> cases = {
        {servers.httpPort(), "GET /deny/cam.live.flv HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401"},
        {servers.httpPort(), "GET /live/none.live.flv HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
        {servers.rtspPort(), "DESCRIBE rtsp://h/deny/cam RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 401"},
        {servers.rtspPort(), "DESCRIBE rtsp://h/live/none RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 404"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.request);
        auto answer = exchange(c.port, c.request, 1500);
        EXPECT_EQ(answer.substr(0, c.expect.size()), c.expect) << answer.substr(0, 80);
    }
    // The setting would otherwise carry over to later tests in the process. The checks above are
    // EXPECTs, which continue after a failure, so this line is still reached; a failed ASSERT
    // would skip it.
    toolkit::mINI::Instance().set("general.maxStreamWaitMS", "30000");
}
