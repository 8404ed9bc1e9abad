// The HTTP API over the kit's own HTTP server on an ephemeral port, driven with curl (and jq), with
// gb-device as the camera and ffprobe as the player.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "media/FFmpegCommand.h"
#include "media/WebApi/ProxyRegistry.h"
#include "media/WebApi/SnapCache.h"
#include "media/WebApi/WebApi.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "mediakit/Rtsp/RtspAuth.h"
#include "mediakit/Rtsp/RtspSession.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/net.h"
#include "support/wait.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/util.h"
#include "toolkit/Util/mini.h"

namespace {

using test_support::command_output;
using test_support::run_command;
using test_support::wait_until;

// Starts HTTP, RTSP and RTMP servers once for the whole suite, sends requests to the API's routes
// through curl, and checks both the replies and what the calls leave behind in the registries, on
// disk and among the child processes. A test builds a query, call() or remote() sends it and
// parses the reply into an Answer, and wait_until polls wherever an effect can come later than the
// reply. The servers, the settings and the temporary folder are shared between the fixture's
// tests. A test that counts registry entries therefore relies on earlier ones having removed
// theirs, and several settings are put back after use.
struct Answer {
    int status = 0;
    std::string body;
    Json::Value json;
};

class WebApiRoutes : public ::testing::Test {
protected:
    // Settings go in first, then the clip is made, then the servers start and the API is installed
    // on top of them. The clip has to exist before any test pulls, publishes or snaps it.
    static void SetUpTestSuite() {
        auto& ini = toolkit::mINI::Instance();
        ini.set("rtp_proxy.port_range", test_support::private_rtp_port_range());
        ini.set("api.secret", "route-secret");
        ini.set("api.apiDebug", "0");
        // Ten minutes in milliseconds, longer than the waits in these tests, so a stream that has
        // no player for a while is not closed for that reason between two steps.
        ini.set("general.streamNoneReaderDelayMS", "600000");
        // Files served over HTTP (a clip to pull and snap), ffmpeg's logs, the snapshot cache.
        files = new test_support::TempDir("web-api-files");
        const std::string& d = files->path();
        ini.set("http.rootPath", d + "/www");
        ffmpeg_command::register_defaults();
        ini.set("ffmpeg.log", d + "/ffmpeg/ffmpeg.log");
        // The three %s take the program, the source and the destination. With -c copy nothing is
        // re-encoded, and -re reads at playback speed, so the child keeps running through the 40
        // second clip instead of finishing at once. Tests select this template with
        // ffmpeg_cmd_key.
        ini.set("ffmpeg.cmd_copy", "%s -re -i %s -c copy -f flv %s");
        ini.set("api.snapRoot", d + "/snap/");
        ini.set("api.defaultSnap", d + "/logo.png");
        // The snapshot test compares the reply with these four bytes, so the default image need
        // not be a real picture.
        test_support::write_text(d + "/logo.png", "LOGO");
        toolkit::File::create_path(d + "/www");
        // Announces the new values once all are stored, before any server starts, so that code
        // listening for the event takes them over together.
        toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
        // At 25 frames a second, -g 25 puts a key frame at least once a second. The recording test
        // depends on that, because its files can only be cut at key frames. Played in real time,
        // the clip gives a test about 40 seconds of live stream.
        ASSERT_EQ(run_command("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -t 40 "
                              "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -f mpegts " +
                              d + "/www/clip.ts 2>&1"),
                  0);
        mediakit::installOutputs();
        http = std::make_shared<toolkit::TcpServer>();
        // Port 0 lets the system pick a free port, which getPort() reports afterwards. Listening
        // on "::" is what allows the request to [::1] in the secrets test, while the other tests
        // reach the same socket through 127.0.0.1.
        http->start<mediakit::HttpSession>(0, "::");
        rtsp = std::make_shared<toolkit::TcpServer>();
        rtsp->start<mediakit::RtspSession>(0, "::");
        rtmp = std::make_shared<toolkit::TcpServer>();
        rtmp->start<mediakit::RtmpSession>(0, "::");
        installWebApi();
    }
    static void TearDownTestSuite() {
        // The API goes before the servers, which stops the pulls, pushes and ffmpeg children it
        // still runs while their peers exist.
        teardownWebApi();
        http.reset();
        rtsp.reset();
        rtmp.reset();
        // Deleted last because the clip, the ffmpeg logs and the snapshot cache all lie in this
        // folder.
        delete files;
    }

    // curl against the API: path with query, more curl options; the status and body.
    static Answer call(const std::string& path_and_query, const std::string& options = "",
                       const std::string& host = "127.0.0.1") {
        const std::string url = "http://" + host + ":" + std::to_string(http->getPort()) + path_and_query;
        // The -w option appends a newline and the status code after the body. With -g curl takes
        // the brackets of [::1] literally instead of as a pattern, and the single quotes keep the
        // shell from acting on the & between parameters.
        const std::string out =
            command_output("curl -s -g -m 20 -w '\\n%{http_code}' " + options + " '" + url + "' 2>/dev/null");
        Answer answer;
        // The last newline is the one that -w added, so newlines inside the body survive. For
        // example, a body of "{}\n" arrives as "{}\n\n200" and is split into "{}\n" and 200. Tests
        // that compare the exact body rely on this.
        const auto nl = out.rfind('\n');
        // Without any output the status stays 0, which matches none of the expected codes.
        if (nl == std::string::npos) return answer;
        answer.status = std::atoi(out.c_str() + nl + 1);
        answer.body = out.substr(0, nl);
        // The parser's result is ignored on purpose: bodies such as the server's own 404 page need
        // not be JSON, and those tests look at the status alone.
        Json::Reader().parse(answer.body, answer.json);
        return answer;
    }
    static Answer remote(const std::string& path_and_query, const std::string& options = "") {
        return call(path_and_query, "--interface 127.0.0.2 " + options);
    }
    // Stores the value and then sends the reload event, as the suite's setup does. It restores
    // nothing, so the caller has to set the old value again when later tests depend on it.
    static void setConfig(const std::string& key, const std::string& value) {
        toolkit::mINI::Instance().set(key, value);
        toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    }

    // The clip over the API's own HTTP server.
    static std::string clipUrl() { return "http://127.0.0.1:" + std::to_string(http->getPort()) + "/clip.ts"; }
    // An empty stream name yields a base that ends in a slash, which the pusher test uses to
    // append its own names.
    static std::string rtmpUrl(const std::string& stream, const std::string& app = "live") {
        return "rtmp://127.0.0.1:" + std::to_string(rtmp->getPort()) + "/" + app + "/" + stream;
    }
    // ffmpeg publishing the clip in real time as live/<stream> over RTMP, once the stream is online
    // under schema; null when it does not come online.
    static std::unique_ptr<test_support::ChildProcess> publishClip(const std::string& stream, const std::string& dir,
                                                                   const std::string& schema) {
        auto publisher = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{"ffmpeg", "-v", "error", "-re", "-i", files->path() + "/www/clip.ts", "-c", "copy",
                                     "-f", "flv", rtmpUrl(stream)},
            dir);
        // The schema matters because one published stream is offered under several protocols, and
        // each can come online at its own moment. A test that pulls over RTSP has to wait for the
        // rtsp one.
        const std::string online = "/index/api/isMediaOnline?schema=" + schema +
                                   "&vhost=__defaultVhost__&app=live&stream=" + stream;
        // On a timeout the unique_ptr goes out of scope with the publisher, and the null result
        // stops the caller at its ASSERT_TRUE.
        if (!wait_until([&] { return call(online).json["online"].asBool(); }, 15000)) return nullptr;
        return publisher;
    }
    // Pids of the ffmpeg children started so far, from their log files.
    static std::set<int> ffmpegPids() {
        // Log files of children that have ended are still counted, so the set grows over the
        // suite. Callers take it before and after an action and look at the difference.
        std::set<int> pids;
        toolkit::File::scanDir(files->path() + "/ffmpeg", [&pids](const std::string& path, bool) {
            // The pid is the number after the last dot of the file name, so a path that ends in
            // ".4321" gives 4321.
            pids.insert(atoi(path.c_str() + path.rfind('.') + 1));
            return true;
        });
        return pids;
    }
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
    // but has not been waited for still exists, so this also requires that its parent has reaped
    // it.
    static bool gone(int pid) {
        return wait_until([pid] { return kill(pid, 0) != 0; }, 6000);
    }

    // Static because SetUpTestSuite runs once, without a test object, and every test of the
    // fixture uses the same servers.
    static std::shared_ptr<toolkit::TcpServer> http;
    static std::shared_ptr<toolkit::TcpServer> rtsp;
    static std::shared_ptr<toolkit::TcpServer> rtmp;
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static test_support::TempDir* files;
};

std::shared_ptr<toolkit::TcpServer> WebApiRoutes::http;
std::shared_ptr<toolkit::TcpServer> WebApiRoutes::rtsp;
std::shared_ptr<toolkit::TcpServer> WebApiRoutes::rtmp;
test_support::TempDir* WebApiRoutes::files = nullptr;

// A missing secret answers -300 and a wrong one -100, so a caller can tell the two apart. The
// local peer needs none. The accepted places are the query, a header, a form body and a JSON body.
TEST_F(WebApiRoutes, SecretsByPeerAndPlace) {
    struct Case {
        std::string name, path, options;
        bool from_remote;
        int code;
    } cases[] = {
        {"local, no secret", "/index/api/getApiList", "", false, 0},
        {"remote, no secret", "/index/api/getApiList", "", true, -300},
        {"remote, wrong", "/index/api/getApiList?secret=nope", "", true, -100},
        {"remote, query", "/index/api/getApiList?secret=route-secret", "", true, 0},
        {"remote, Secret", "/index/api/getApiList?Secret=route-secret", "", true, 0},
        {"remote, header", "/index/api/getApiList", "-H 'secret: route-secret'", true, 0},
        {"remote, form", "/index/api/getApiList", "--data 'secret=route-secret'", true, 0},
        {"remote, json", "/index/api/getApiList",
         "-H 'Content-Type: application/json' --data '{\"secret\":\"route-secret\"}'", true, 0},
        {"remote, load without rule", "/index/api/getThreadsLoad", "", true, 0},
    };
    for (const auto& c : cases) {
        auto answer = c.from_remote ? remote(c.path, c.options) : call(c.path, c.options);
        // The HTTP status is 200 even when the API refuses. The refusal is only in the "code"
        // member of the body.
        EXPECT_EQ(answer.status, 200) << c.name;
        EXPECT_EQ(answer.json["code"].asInt(), c.code) << c.name << ": " << answer.body;
    }
    // IPv6 loopback is not local.
    EXPECT_EQ(call("/index/api/getApiList", "", "[::1]").json["code"].asInt(), -300);
    // A proxy on the host that names the client in a header: the request is not local.
    setConfig("http.forwarded_ip_header", "X-Real-IP");
    EXPECT_EQ(call("/index/api/getApiList", "-H 'X-Real-IP: 127.0.0.1'").json["code"].asInt(), -300);
    // With the same setting but no such header in the request, the peer's address decides again.
    EXPECT_EQ(call("/index/api/getApiList").json["code"].asInt(), 0);
    // An empty name switches the header check off for the tests that follow.
    setConfig("http.forwarded_ip_header", "");
    // jq reads the envelope too.
    EXPECT_EQ(command_output("curl -s --interface 127.0.0.2 'http://127.0.0.1:" + std::to_string(http->getPort()) +
                             "/index/api/getApiList?secret=bad' | jq -r .msg"),
              "secret错误\n");
}

TEST_F(WebApiRoutes, BadInputGetsTheEnvelopeOrTheServersAnswer) {
    test_support::TempDir dir("web-api-big");
    // At 4000 bytes the body is well over the 1024 byte limit set next, so the HTTP server answers
    // 413.
    test_support::write_text(dir.path() + "/body", std::string(4000, 'x'));
    setConfig("http.maxReqSize", "1024");
    EXPECT_EQ(call("/index/api/getApiList", "--data-binary @" + dir.path() + "/body").status, 413);
    // The lowered limit would hold for every later test, so it is raised again right after the one
    // call that needs it.
    setConfig("http.maxReqSize", "40960");
    // Not a route: the HTTP server answers it itself.
    EXPECT_EQ(call("/index/api/noSuchRoute").status, 404);
    // Only stream is missing, yet the message lists all four required parameters of the route.
    auto answer = call("/index/api/isMediaOnline?schema=rtsp&vhost=v&app=a");
    EXPECT_EQ(answer.json["code"].asInt(), -300);
    EXPECT_EQ(answer.json["msg"].asString(), "缺少必要参数:\"schema\",\"vhost\",\"app\",\"stream\"");
    // 70000 is above 65535, the highest port number.
    EXPECT_EQ(call("/index/api/openRtpServer?port=70000&stream_id=x").json["code"].asInt(), -300);
    // 4294967296 is 2 to the 32nd, one more than a 32-bit SSRC can hold. Cut down to 32 bits it
    // would silently become 0.
    EXPECT_EQ(call("/index/api/openRtpServer?port=0&stream_id=x&ssrc=4294967296").json["code"].asInt(), -300);
    EXPECT_EQ(call("/index/api/kick_session?id=nobody").json["msg"].asString(), "can not find the target");
    // All parameters are present and well formed here, so the answer is -500 for a source that is
    // not found, not -300 for bad input.
    EXPECT_EQ(call("/index/api/getMediaInfo?schema=rtsp&vhost=__defaultVhost__&app=a&stream=none").json["code"].asInt(),
              -500);
}

TEST_F(WebApiRoutes, ServerConfigAndStatistics) {
    auto listed = call("/index/api/getApiList").json["data"];
    EXPECT_EQ(listed[0].asString(), "/index/");
    test_support::TempDir dir("web-api-config");
    const std::string plain_file = dir.path() + "/not-a-program";
    test_support::write_text(plain_file, "x");
    auto config = call("/index/api/getServerConfig").json["data"][0];
    EXPECT_EQ(config["api.secret"].asString(), "route-secret");
    // Read from the running configuration, so the first row below sends exactly the value that is
    // already set and has to count as no change.
    const std::string rtmp_port = config["rtmp.port"].asString();
    // The changed number is how many settings took a new value. %25 in a query decodes to a
    // percent sign and %20 to a space, so "%25s%20-i%20%25s" reaches the API as "%s -i %s".
    struct Case {
        std::string query;
        int changed;
    } cases[] = {
        {"rtmp.port=" + rtmp_port, 0},
        {"no.such_key=1", 0},
        {"ffmpeg.bin=" + plain_file, 0},
        {"ffmpeg.bin=" + dir.path(), 0},
        {"ffmpeg.snap=%25s%20-i%20%25s", 0},
        {"ffmpeg.cmd_x=%25s%20-i%20%25s%20%25d%20%25s", 0},
        {"cluster.origin_url=rtmp://h/%25s/%25s;rtsp://h/%25s", 0},
        {"cluster.origin_url=rtmp://h/%25s/%25s", 1},
        {"hls.segNum=4&hls.segDur=3", 2},
    };
    // These keys have to exist before the loop. An unknown key is counted as 0 too, as the row
    // with no.such_key shows, so without the defaults a row could pass without its value ever
    // being judged.
    toolkit::mINI::Instance().setDefault("ffmpeg.snap", "x");
    toolkit::mINI::Instance().setDefault("ffmpeg.bin", "ffmpeg");
    toolkit::mINI::Instance().setDefault("ffmpeg.cmd_x", "x");
    toolkit::mINI::Instance().setDefault("cluster.origin_url", "");
    // The two cluster.origin_url rows differ in the second address of the list, which has one %s
    // instead of two. That alone turns the whole value down, while the valid address on its own is
    // taken.
    for (const auto& c : cases) {
        EXPECT_EQ(call("/index/api/setServerConfig?" + c.query).json["changed"].asInt(), c.changed) << c.query;
    }
    // The unknown key was not only left uncounted, it was not created either.
    EXPECT_FALSE(call("/index/api/getServerConfig").json["data"][0].isMember("no.such_key"));
    // A new secret holds for the next remote request.
    EXPECT_EQ(call("/index/api/setServerConfig?api.secret=next-secret").json["changed"].asInt(), 1);
    // The old secret now counts as wrong, not as missing, hence -100.
    EXPECT_EQ(remote("/index/api/getApiList?secret=route-secret").json["code"].asInt(), -100);
    EXPECT_EQ(remote("/index/api/getApiList?secret=next-secret").json["code"].asInt(), 0);
    // Later tests send route-secret from the remote address and would be refused without this.
    setConfig("api.secret", "route-secret");
    setConfig("cluster.origin_url", "");

    auto stats = call("/index/api/getStatistic").json["data"];
    for (const char* key : {"MediaSource", "MultiMediaSourceMuxer", "TcpServer", "TcpSession", "UdpServer",
                            "UdpSession", "TcpClient", "Socket", "FrameImp", "Frame", "Buffer", "BufferRaw",
                            "BufferLikeString", "BufferList", "RtpPacket", "RtmpPacket"}) {
        // Each counter has to be present as an unsigned number. A missing key would read as null
        // and fail here too.
        EXPECT_TRUE(stats[key].isUInt64()) << key;
    }
    // Lower bounds only, because the counters cover the whole process and other sessions may still
    // be open.
    EXPECT_GE(stats["TcpServer"].asUInt64(), 2u);
    EXPECT_GE(stats["TcpSession"].asUInt64(), 1u);  // this very request
    auto loads = call("/index/api/getWorkThreadsLoad").json["data"];
    ASSERT_TRUE(loads.isArray());
    EXPECT_TRUE(loads[0].isMember("load") && loads[0].isMember("delay"));
}

// Follows one RTP server from opening to release: the refusals first, then a camera that sends
// into it, a player that reads the stream, a second RTP sender fed from it, and the close. The
// steps build on each other, so their order matters.
TEST_F(WebApiRoutes, RtpLifecycleWithAStreamAndItsReaders) {
    test_support::TempDir dir("web-api-rtp");
    const std::string stream_id = "34020000001320000001_34020000001310000001";
    auto opened = call("/index/api/openRtpServer?port=0&stream_id=" + stream_id);
    ASSERT_EQ(opened.json["code"].asInt(), 0) << opened.body;
    // The request asked for port 0, so the port the server really got has to be read from the
    // reply. The camera sends there.
    const int port = opened.json["port"].asInt();
    ASSERT_GT(port, 0);
    // The same stream_id again is refused although port 0 could have given it another port.
    EXPECT_EQ(call("/index/api/openRtpServer?port=0&stream_id=" + stream_id).json["msg"].asString(),
              "该stream_id已存在");
    // A port another server holds: the kit's words.
    auto taken = call("/index/api/openRtpServer?port=" + std::to_string(port) + "&stream_id=taken");
    EXPECT_EQ(taken.json["code"].asInt(), -400) << taken.body;
    EXPECT_FALSE(taken.json["msg"].asString().empty());
    auto listed = call("/index/api/listRtpServer").json["data"];
    // One entry proves that neither the repeated stream_id nor the occupied port left a server
    // behind.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["port"].asInt(), port);
    // The server exists but was opened without tcp_mode, so it cannot connect out. The next call,
    // with an unknown stream_id, gets a different message.
    EXPECT_EQ(call("/index/api/connectRtpServer?stream_id=" + stream_id + "&dst_url=127.0.0.1&dst_port=1")
                  .json["msg"]
                  .asString(),
              "仅支持tcp主动模式");
    EXPECT_EQ(call("/index/api/connectRtpServer?stream_id=none&dst_url=127.0.0.1&dst_port=1").json["msg"].asString(),
              "未找到rtp服务");
    EXPECT_EQ(call("/index/api/updateRtpServerSSRC?stream_id=none&ssrc=1").json["code"].asInt(), -500);
    EXPECT_EQ(call("/index/api/updateRtpServerSSRC?stream_id=" + stream_id + "&ssrc=0").json["code"].asInt(), 0);
    // Compares the raw text, including the tabs and the final newline, because the reply must hold
    // the code and nothing else.
    EXPECT_EQ(call("/index/api/pauseRtpCheck?stream_id=none").body, "{\n\t\"code\" : -500\n}\n");
    // Another port, closed through the API: "hit" once.
    ASSERT_EQ(call("/index/api/openRtpServer?port=0&stream_id=other&tcp_mode=1").json["code"].asInt(), 0);
    EXPECT_EQ(call("/index/api/closeRtpServer?stream_id=other").json["hit"].asInt(), 1);
    EXPECT_EQ(call("/index/api/closeRtpServer?stream_id=other").json["hit"].asInt(), 0);

    // The camera sends a generated picture to the port from above. Its stream appears under the
    // app "rtp" with the stream_id as its name, which is what the media query below asks for.
    test_support::ChildProcess camera({GB_DEVICE_BIN, "--generate", "320x240@25:60", "--port", std::to_string(port),
                                       "--host", "127.0.0.1", "--ssrc", "0"},
                                      dir.path());
    const std::string media = "schema=rtsp&vhost=__defaultVhost__&app=rtp&stream=" + stream_id;
    // The stream exists only after enough packets have arrived and been parsed, so the test polls
    // for up to 15 seconds.
    ASSERT_TRUE(wait_until([&] { return call("/index/api/isMediaOnline?" + media).json["online"].asBool(); }, 15000));
    auto info = call("/index/api/getRtpInfo?stream_id=" + stream_id).json;
    EXPECT_TRUE(info["exist"].asBool());
    EXPECT_EQ(info["peer_ip"].asString(), "127.0.0.1");
    EXPECT_EQ(call("/index/api/pauseRtpCheck?stream_id=" + stream_id).json["code"].asInt(), 0);
    EXPECT_EQ(call("/index/api/resumeRtpCheck?stream_id=" + stream_id).json["code"].asInt(), 0);

    // A live source can neither change speed nor seek.
    for (const auto& [route, msg] : {std::pair<std::string, std::string>{"setRecordSpeed?speed=2", "set failed"},
                                     {"seekRecordStamp?stamp=1000", "seek failed"}}) {
        // The route already carries its own query, such as "setRecordSpeed?speed=2", so the media
        // parameters are joined with & and not with a question mark.
        auto answer = call("/index/api/" + route + "&" + media);
        EXPECT_EQ(answer.json["code"].asInt(), -1) << answer.body;
        EXPECT_EQ(answer.json["result"].asInt(), -1) << answer.body;
        EXPECT_EQ(answer.json["msg"].asString(), msg);
    }

    // The source, its tracks (loss on the owner's thread, -1 without a figure) and its players.
    ASSERT_TRUE(wait_until([&] { return call("/index/api/getMediaInfo?" + media).json["tracks"].size() >= 1; }, 10000));
    auto media_info = call("/index/api/getMediaInfo?" + media).json;
    EXPECT_EQ(media_info["originTypeStr"].asString(), "rtp_push");
    EXPECT_EQ(media_info["originSock"]["peer_ip"].asString(), "127.0.0.1");
    // Only the presence of the members is checked, since their values depend on the timing of the
    // camera.
    for (const auto& track : media_info["tracks"]) {
        EXPECT_TRUE(track.isMember("loss"));
        EXPECT_TRUE(track.isMember("frames"));
    }
    // Taken before the player starts, so the single entry seen later can only be that player.
    EXPECT_EQ(call("/index/api/getMediaPlayerList?" + media).json["data"].size(), 0u);
    const std::string play = "rtsp://127.0.0.1:" + std::to_string(rtsp->getPort()) + "/rtp/" + stream_id;
    // Discards what it reads. The 30 second limit lies beyond what the steps below should take, so
    // the player is still reading when the stream is closed.
    test_support::ChildProcess player(
        {"ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", play, "-t", "30", "-c", "copy", "-f", "null", "-"},
        dir.path());
    ASSERT_TRUE(
        wait_until([&] { return call("/index/api/getMediaPlayerList?" + media).json["data"].size() == 1; }, 10000));
    auto players = call("/index/api/getMediaPlayerList?" + media).json["data"];
    EXPECT_EQ(players[0]["typeid"].asString(), "mediakit::RtspSession");
    // The filter by local port leaves only sessions of the RTSP server, and the player is the only
    // client there.
    auto sessions = call("/index/api/getAllSession?local_port=" + std::to_string(rtsp->getPort())).json["data"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["typeid"].asString(), "mediakit::RtspSession");
    // The list is written without a Json::Value; its text is the one jsoncpp writes for it.
    auto list = call("/index/api/getMediaList?schema=rtsp&app=rtp");
    ASSERT_EQ(list.json["data"].size(), 1u);
    EXPECT_TRUE(list.json["data"][0]["originSock"].isObject());
    // Parsing the body and writing it again must give the same bytes. A Json::Value keeps the
    // members of an object sorted by name, so the hand-written text has to use that order as well
    // as the same indentation.
    EXPECT_EQ(list.body, Json::writeString(Json::StreamWriterBuilder(), list.json) + "\n");

    // PS over RTP to a UDP port of the test, read back by ffprobe.
    uint16_t sink_port = 0;
    // Bound before the sender starts, so no packet is sent to a closed port.
    int sink = test_support::bound_socket(SOCK_DGRAM, &sink_port);
    ASSERT_GE(sink, 0);
    // Makes recv give up after three seconds without a packet instead of blocking the test for
    // good.
    test_support::set_receive_timeout(sink, 3000);
    auto sent = call("/index/api/startSendRtp?vhost=__defaultVhost__&app=rtp&stream=" + stream_id +
                     "&ssrc=1234&dst_url=127.0.0.1&dst_port=" + std::to_string(sink_port) + "&is_udp=1");
    EXPECT_EQ(sent.json["code"].asInt(), 0) << sent.body;
    // The reply names the local port the sender uses, which cannot be 0 once its socket is bound.
    EXPECT_GT(sent.json["local_port"].asInt(), 0);
    const std::string ps_file = dir.path() + "/sent.ps";
    {
        // The inner block ends the stream's life, which flushes and closes the file before ffprobe
        // opens it.
        std::ofstream out(ps_file, std::ios::binary);
        char buf[2048];
        size_t bytes = 0;
        // About 300 kB is collected, which should hold enough of the program stream for ffprobe to
        // recognise the codec.
        while (bytes < 300000) {
            ssize_t n = recv(sink, buf, sizeof(buf), 0);
            // An RTP header takes at least 12 bytes. The same test ends the loop on the -1 that
            // recv returns after its timeout.
            if (n <= 12) break;
            // The mask drops the marker bit and leaves the payload type. A second byte of 0xE0,
            // for example, becomes 0x60, which is 96.
            EXPECT_EQ(buf[1] & 0x7f, 96);
            // Only the payload is written, one packet after another, so the file is a plain
            // program stream without RTP headers.
            out.write(buf + 12, n - 12);
            bytes += size_t(n - 12);
        }
    }
    close(sink);
    EXPECT_EQ(call("/index/api/stopSendRtp?vhost=__defaultVhost__&app=rtp&stream=" + stream_id + "&ssrc=1234")
                  .json["code"]
                  .asInt(),
              0);
    // The first stop removed the sender, so the same request now finds nothing to stop.
    EXPECT_EQ(call("/index/api/stopSendRtp?vhost=__defaultVhost__&app=rtp&stream=" + stream_id + "&ssrc=1234")
                  .json["msg"]
                  .asString(),
              "stopSendRtp failed");
    EXPECT_NE(
        command_output("ffprobe -v error -f mpeg -show_entries stream=codec_name -of csv=p=0 " + ps_file).find("h264"),
        std::string::npos);
    EXPECT_EQ(call("/index/api/startSendRtp?vhost=v&app=rtp&stream=none&ssrc=1&dst_url=127.0.0.1&dst_port=1&is_udp=1")
                  .json["msg"]
                  .asString(),
              "can not find the source stream");

    // Closing: refused while a player reads, forced goes, and the kit lets its RTP server go.
    auto refused = call("/index/api/close_stream?" + media);
    // Without force the close fails because the player is still reading, and the stream stays.
    EXPECT_EQ(refused.json["code"].asInt(), -1);
    EXPECT_EQ(refused.json["msg"].asString(), "close failed");
    // The flag is accepted in capitals too.
    EXPECT_EQ(call("/index/api/close_stream?" + media + "&force=TRUE").json["result"].asInt(), 0);
    EXPECT_TRUE(wait_until([&] { return !call("/index/api/isMediaOnline?" + media).json["online"].asBool(); }, 10000));
    // The player has no reason of its own to stop yet, so its exit shows that the forced close
    // reached the readers.
    EXPECT_NE(player.wait_exit(10000), -1);
    // With no servers left the reply has no "data" member at all, not an empty array.
    EXPECT_FALSE(call("/index/api/listRtpServer").json.isMember("data"));
}

TEST_F(WebApiRoutes, EachTrackReportsItsOwnLoss) {
    // An owner that knows the loss of the video only.
    class VideoLossOwner : public mediakit::MediaSourceEvent {
    public:
        // A value of -1 means that no figure is known, and the reply is expected to pass it on for
        // the audio track.
        float getLossRate(mediakit::MediaSource&, mediakit::TrackType type) override {
            return type == mediakit::TrackVideo ? 2.5f : -1;
        }
    };
    // A source with fixed tracks and no publisher behind it, so the test needs no real stream with
    // measured loss.
    class TwoTracks : public mediakit::MediaSource {
    public:
        TwoTracks() : MediaSource("rtsp", mediakit::MediaTuple{mediakit::kDefaultVhost, "loss", "s", ""}) {}
        int readerCount() override { return 0; }
        // Ignores the flag and visits both tracks in their fixed order.
        void forEachTrack(bool, const mediakit::TrackVisitor& visit) const override {
            for (const auto& track : _tracks) visit(track);
        }

    private:
        // Video comes first on purpose: a figure carried over from one track to the next would
        // then show up on the audio.
        std::vector<mediakit::Track::Ptr> _tracks{mediakit::makeTrack(mediakit::CodecH264),
                                                  mediakit::makeTrack(mediakit::CodecG711A, 8000, 1, 16)};
    };
    // Held in a local variable so that the owner is alive for as long as the request may ask it
    // for the loss.
    auto owner = std::make_shared<VideoLossOwner>();
    auto source = std::make_shared<TwoTracks>();
    source->setListener(owner);
    // Enters the source under its schema, host, app and stream, which is how getMediaInfo finds
    // it.
    source->regist();
    auto tracks = call("/index/api/getMediaInfo?schema=rtsp&vhost=__defaultVhost__&app=loss&stream=s").json["tracks"];
    // Withdrawn before the first assertion, since a failed ASSERT leaves the test at once and
    // would otherwise skip this.
    source->unregist();
    ASSERT_EQ(tracks.size(), 2u);
    // the audio track comes after the video's figure and does not take it
    EXPECT_EQ(tracks[0]["codec_type"].asInt(), static_cast<int>(mediakit::TrackVideo));
    // 2.5 has an exact binary form, so the way from float over JSON text to double loses nothing
    // and an equality check is fair.
    EXPECT_DOUBLE_EQ(tracks[0]["loss"].asDouble(), 2.5);
    EXPECT_EQ(tracks[1]["codec_type"].asInt(), static_cast<int>(mediakit::TrackAudio));
    EXPECT_DOUBLE_EQ(tracks[1]["loss"].asDouble(), -1);
}

TEST_F(WebApiRoutes, KickSessionsAnswersTheRequesterFirst) {
    // The requester's own session is among those kicked; its reply still arrives whole.
    auto answer = call("/index/api/kick_sessions?local_port=" + std::to_string(http->getPort()));
    EXPECT_EQ(answer.status, 200);
    // A lower bound, because connections of earlier requests to the same port may not have ended
    // yet and are then counted as well.
    EXPECT_GE(answer.json["count_hit"].asUInt64(), 1u);
}

// What a hostile caller with the secret tries from another address: each call is refused with -300
// naming what it refused, and leaves no trace in the settings, on disk, in the registries or among
// the sessions.
TEST_F(WebApiRoutes, HostileCallsAreRefusedAndTouchNothing) {
    test_support::TempDir dir("web-api-hostile");
    const std::string d = dir.path();
    auto& ini = toolkit::mINI::Instance();
    // The old folders are kept here and written back at the end, because the test points all three
    // roots into its own temporary folder.
    const std::map<std::string, std::string> saved = {{"protocol.mp4_save_path", ini.get("protocol.mp4_save_path")},
                                                      {"protocol.hls_save_path", ini.get("protocol.hls_save_path")},
                                                      {"protocol.ky_save_path", ini.get("protocol.ky_save_path")}};
    setConfig("protocol.mp4_save_path", d + "/mp4");
    setConfig("protocol.hls_save_path", d + "/hls");
    setConfig("protocol.ky_save_path", d + "/archive");
    // a folder shaped like a record root, and a link to it from inside the MP4 root
    const std::string victim = d + "/victim/record/live/s1/2024-05-01/a.mp4";
    test_support::write_text(victim, "x");
    toolkit::File::create_path(d + "/mp4/");
    // The link lies below the allowed root by name but leads out of it, so a check that compares
    // only the text of the path would let it through.
    std::filesystem::create_symlink(d + "/victim", d + "/mp4/link");
    auto publisher = publishClip("hostile", d, "rtmp");
    ASSERT_TRUE(publisher);
    const std::string live = "vhost=__defaultVhost__&app=live&stream=hostile";
    // Returns the whole description of the publisher's stream. Its createStamp serves as the
    // stream's identity: a stream that was cut off and published anew would carry another one, and
    // a missing stream would give null.
    const auto online = [&] { return call("/index/api/getMediaInfo?schema=rtmp&" + live).json; };
    const auto created = online()["createStamp"];
    const auto recording = [&](int type) {
        return call("/index/api/isRecording?type=" + std::to_string(type) + "&" + live).json["status"].asBool();
    };
    const auto config = [] { return call("/index/api/getServerConfig").json["data"][0]; };
    // A full copy of the settings, so that a refused change is noticed even if it landed under a
    // different key from the one sent.
    const Json::Value config_before = config();
    const auto same_config = [&] { return config() == config_before; };
    const auto victim_kept = [&] { return toolkit::File::fileExist(victim); };
    const std::string s1 = "vhost=__defaultVhost__&app=live&stream=s1";

    // One call that must be refused. The untouched check runs after the reply and looks at the
    // place the call could have changed. Rows whose call could leave nothing behind simply return
    // true.
    struct Row {
        std::string query;
        std::string names;  // what the reply's message names
        std::function<bool()> untouched;
    } rows[] = {
        {"setServerConfig?ffmpeg.bin=/bin/sh", "ffmpeg.bin", same_config},
        {"setServerConfig?ffmpeg.cmd=%25s%20-c%20%25s%20%25s", "ffmpeg.cmd", same_config},
        {"setServerConfig?ffmpeg.snap=%25s%20-c%20%25s%20%25s", "ffmpeg.snap", same_config},
        {"setServerConfig?ffmpeg.log=" + d + "/log", "ffmpeg.log", same_config},
        {"setServerConfig?protocol.mp4_save_path=" + d + "/victim", "protocol.mp4_save_path", same_config},
        {"setServerConfig?record.appName=x", "record.appName", same_config},
        {"setServerConfig?http.rootPath=/", "http.rootPath", same_config},
        {"setServerConfig?api.defaultSnap=/etc/passwd", "api.defaultSnap", same_config},
        {"setServerConfig?http.charSet=utf-8%0d%0aX-Injected:%201", "http.charSet", same_config},
        {"deleteRecordDirectory?" + s1 + "&customized_path=" + d + "/victim", "customized_path", victim_kept},
        {"deleteRecordDirectory?" + s1 + "&customized_path=" + d + "/mp4/link", "customized_path", victim_kept},
        {"getMp4RecordFile?" + s1 + "&customized_path=/etc", "customized_path", victim_kept},
        {"startRecord?type=99&" + live + "&customized_path=" + d + "/anywhere", "customized_path",
         [&] { return !recording(99) && !toolkit::File::is_dir(d + "/anywhere"); }},
        // a path below another kind's folder is no MP4 folder
        {"startRecord?type=1&" + live + "&customized_path=" + d + "/archive", "customized_path",
         [&] { return !recording(1); }},
        {"startRecord?type=99999999999&" + live, "type", [&] { return !recording(0) && !recording(1); }},
        {"addStreamProxy?vhost=__defaultVhost__&app=..&stream=p7&enable_hls=1&url=" + rtmpUrl("hostile"), "app",
         [] { return pullProxyRegistry().size() == 0; }},
        {"addFFmpegSource?timeout_ms=5000&enable_hls=on&src_url=" + clipUrl() + "&dst_url=" + rtmpUrl("hostile_f"),
         "enable_hls", [] { return ffmpegSourceRegistry().size() == 0; }},
        {"openRtpServer?port=0&stream_id=hostile_rtp&tcp_mode=one", "tcp_mode",
         [] { return call("/index/api/closeRtpServer?stream_id=hostile_rtp").json["hit"].asInt() == 0; }},
        {"getAllSession?local_port=abc", "local_port", [] { return true; }},
        {"kick_sessions?local_port=70000", "local_port", [&] { return online()["createStamp"] == created; }},
        {"seekRecordStamp?schema=rtmp&" + live + "&stamp=4294967296", "stamp", [] { return true; }},
    };
    for (const auto& row : rows) {
        // Sent from the remote address with the right secret, so the refusal is about the
        // parameter and not about who is asking.
        auto answer = remote("/index/api/" + row.query + "&secret=route-secret");
        EXPECT_EQ(answer.json["code"].asInt(), -300) << row.query << ": " << answer.body;
        // The code alone would not be enough, because a missing secret is answered with -300 as
        // well. The name in the message ties the refusal to the intended parameter.
        EXPECT_NE(answer.json["msg"].asString().find(row.names), std::string::npos) << row.query << ": " << answer.body;
        EXPECT_TRUE(row.untouched()) << row.query;
    }
    // A change refused beside one made: the one made counts, the refused one is named.
    auto mixed = remote("/index/api/setServerConfig?secret=route-secret&hls.segNum=7&ffmpeg.bin=/bin/sh").json;
    // One accepted change makes the whole call succeed, so a caller has to read "refused" to learn
    // that another was turned down.
    EXPECT_EQ(mixed["code"].asInt(), 0);
    EXPECT_EQ(mixed["changed"].asInt(), 1);
    EXPECT_TRUE(mixed["refused"].isMember("ffmpeg.bin")) << mixed;
    // Puts back the value from the copy taken at the start, whatever an earlier test had made of
    // it.
    setConfig("hls.segNum", config_before["hls.segNum"].asString());
    // The publisher was never kicked: its stream is the one it made at first.
    EXPECT_EQ(online()["createStamp"], created);
    // Ends the publisher before the saved folders are restored and the test's own folder is
    // removed.
    publisher->signal(SIGTERM);
    for (const auto& [key, value] : saved) setConfig(key, value);
}

TEST_F(WebApiRoutes, RecordFolderRoutesStayUnderTheRecordRoot) {
    test_support::TempDir dir("web-api-record");
    setConfig("protocol.mp4_save_path", dir.path());
    // Recordings lie under record, then the app, the stream and a folder for each day. The test
    // builds this tree itself, so it needs no recorder.
    const std::string root = dir.path() + "/record/live/cam/";
    test_support::write_text(root + "2024-05-01/a.mp4", "x");
    // A name that starts with a dot must not be listed, which is why the day with two files
    // reports only a.mp4.
    test_support::write_text(root + "2024-05-01/.b.mp4", "x");
    test_support::write_text(root + "2024-05-02/c.mp4", "x");
    test_support::write_text(root + "2024-06-01/d.mp4", "x");
    // Lies inside the temporary folder but outside record, where the queries with ".." would lead.
    // It has to survive the whole test.
    test_support::write_text(dir.path() + "/outside/keep.mp4", "x");
    const std::string stream = "vhost=__defaultVhost__&app=live&stream=cam";
    // This local name hides the fixture's temporary folder for the rest of the test.
    auto files = call("/index/api/getMp4RecordFile?" + stream + "&period=2024-05-01").json["data"];
    EXPECT_EQ(files["paths"].size(), 1u);
    EXPECT_EQ(files["paths"][0].asString(), "a.mp4");
    // A shortened period works as a prefix: 2024-05 covers the first and the second of May but not
    // the first of June, which makes two. Without a period all three are listed.
    EXPECT_EQ(call("/index/api/getMp4RecordFile?" + stream + "&period=2024-05").json["data"]["paths"].size(), 2u);
    EXPECT_EQ(call("/index/api/getMp4RecordFile?" + stream).json["data"]["paths"].size(), 3u);
    // Each query tries to leave the stream's folder by another parameter: the period, the app, the
    // stream or the customized path.
    struct Case {
        std::string query;
    } refused[] = {
        {stream + "&period=../../outside"},
        {stream + "&period=2024-05-01/.."},
        {"vhost=__defaultVhost__&app=..&stream=cam"},
        {"vhost=__defaultVhost__&app=live&stream=../x"},
        {stream + "&customized_path=" + dir.path() + "/record/../.."},
    };
    // The listing route has to refuse the same input as the deleting one, so both get every query.
    for (const auto& c : refused) {
        EXPECT_EQ(call("/index/api/deleteRecordDirectory?" + c.query).json["code"].asInt(), -300) << c.query;
        EXPECT_EQ(call("/index/api/getMp4RecordFile?" + c.query).json["code"].asInt(), -300) << c.query;
    }
    // A valid period without a folder is an ordinary failure, reported in the "path" member, and
    // not the -300 of a malformed request.
    auto missing = call("/index/api/deleteRecordDirectory?" + stream + "&period=2023-01-01").json;
    EXPECT_NE(missing["code"].asInt(), 0);
    EXPECT_EQ(missing["path"].asString(), "delete error");
    auto deleted = call("/index/api/deleteRecordDirectory?" + stream + "&period=2024-05-01").json;
    EXPECT_EQ(deleted["code"].asInt(), 0);
    EXPECT_FALSE(toolkit::File::is_dir(root + "2024-05-01"));
    // The two files checked here show that the deletion took only the one day and nothing beside
    // or above it.
    EXPECT_TRUE(toolkit::File::fileExist(dir.path() + "/outside/keep.mp4"));
    EXPECT_TRUE(toolkit::File::fileExist(root + "2024-06-01/d.mp4"));
    // The record family needs a stream.
    EXPECT_EQ(call("/index/api/startRecord?type=99&" + stream).json["msg"].asString(), "can not find the stream");
    EXPECT_EQ(call("/index/api/seekRecordStamp?schema=rtsp&" + stream + "&stamp=1").json["code"].asInt(), -500);
}

// Records a live stream into short files, waits for at least two finished ones, stops, then
// measures the files and deletes their day. The waits follow the listing route, so the test sees
// what a client would see.
TEST_F(WebApiRoutes, Mp4RecordingStartedAndStoppedThroughTheRoutes) {
    test_support::TempDir dir("web-api-mp4");
    setConfig("protocol.mp4_save_path", dir.path());
    auto publisher = publishClip("rec", dir.path(), "rtmp");
    ASSERT_TRUE(publisher);
    const std::string stream = "vhost=__defaultVhost__&app=live&stream=rec";
    // The customized path goes to the routes that choose a folder. The routes that ask about or
    // stop a recording find it by stream and type, so they are called without it.
    const std::string folder = stream + "&customized_path=" + dir.path() + "/mp4";

    // Kinds that run nothing: an unknown one is refused, stopping one that does not run succeeds.
    struct Case {
        std::string route;
        int type;
        std::string member;
        bool value;
    } idle[] = {
        {"isRecording", 1, "status", false},
        {"stopRecord", 1, "result", true},
        {"startRecord", 5, "result", false},
        {"isRecording", 5, "status", false},
    };
    // Each route reports in its own member, "status" or "result", so the row names the one to
    // read. Stopping is expected to give true although nothing was running.
    for (const auto& c : idle) {
        auto answer = call("/index/api/" + c.route + "?type=" + std::to_string(c.type) + "&" + stream);
        EXPECT_EQ(answer.json[c.member].asBool(), c.value) << c.route << " " << answer.body;
    }
    EXPECT_EQ(call("/index/api/startRecord?type=5&" + stream).json["msg"].asString(), "start record failed");

    // Files cut at the first key frame after two seconds, below the folder asked for.
    auto started = call("/index/api/startRecord?type=1&max_second=2&" + folder);
    ASSERT_TRUE(started.json["result"].asBool()) << started.body;
    // The state has to follow from the start alone, before the first file is finished.
    EXPECT_TRUE(call("/index/api/isRecording?type=1&" + stream).json["status"].asBool());
    // Without a period this lists the day folders, and with a day it lists the files in that
    // folder.
    auto listing = [&](const std::string& period) {
        return call("/index/api/getMp4RecordFile?" + folder + (period.empty() ? "" : "&period=" + period)).json["data"];
    };
    ASSERT_TRUE(wait_until([&] { return listing("")["paths"].size() == 1; }, 10000));
    const std::string day = listing("")["paths"][0].asString();
    // A two second limit and a key frame at least every second make each file last about two to
    // three seconds, so two finished files should appear well within the 15 seconds.
    ASSERT_TRUE(wait_until([&] { return listing(day)["paths"].size() >= 2; }, 15000));
    EXPECT_TRUE(call("/index/api/stopRecord?type=1&" + stream).json["result"].asBool());
    EXPECT_FALSE(call("/index/api/isRecording?type=1&" + stream).json["status"].asBool());

    // Stopping finishes the last file; every listed file is whole for ffprobe and about as long as the cut.
    const std::string day_dir = listing(day)["rootPath"].asString();
    // A leading dot marks a file that is still being written. The wait ends once no such name is
    // left, since probing before that could meet an unfinished file.
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& entry : std::filesystem::directory_iterator(day_dir)) {
                if (entry.path().filename().string()[0] == '.') return false;
            }
            return true;
        },
        10000));
    std::vector<std::string> names;
    // Kept in a variable because the loop runs over a reference into it. A loop over
    // listing(day)["paths"] directly would walk through a temporary that is already destroyed.
    const auto listed = listing(day);
    for (const auto& name : listed["paths"]) names.push_back(name.asString());
    // The listing promises no order. Sorted, the last name is taken as the file that was open when
    // recording stopped.
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 2u);
    for (size_t i = 0; i < names.size(); ++i) {
        // The output has the codec on its first line and the duration on the next, for example
        // "h264\n2.000000\n".
        const std::string probe = command_output(
            "ffprobe -v error -show_entries stream=codec_name:format=duration -of csv=p=0 " + day_dir + names[i]);
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // first line alone.
        EXPECT_EQ(probe.rfind("h264\n", 0), 0u) << names[i] << ": " << probe;
        // the last file ends where recording stopped
        if (i + 1 == names.size()) break;
        // Finds the start of the last line. In "h264\n2.000000\n", 14 characters long, the search
        // begins at index 12 to step over the final newline, finds the one at index 4, and the
        // number is read from index 5.
        const double seconds = std::atof(probe.c_str() + probe.rfind('\n', probe.size() - 2) + 1);
        // Between 1.5 and 4.5 seconds leaves room around the expected two to three, because a cut
        // has to wait for the next key frame.
        EXPECT_GT(seconds, 1.5) << names[i] << ": " << probe;
        EXPECT_LT(seconds, 4.5) << names[i] << ": " << probe;
    }
    EXPECT_EQ(call("/index/api/deleteRecordDirectory?" + folder + "&period=" + day).json["code"].asInt(), 0);
    EXPECT_FALSE(toolkit::File::is_dir(day_dir));
    publisher->signal(SIGTERM);
}

TEST_F(WebApiRoutes, DownloadBinAnswersTheExecutable) {
    test_support::TempDir dir("web-api-bin");
    const std::string out = dir.path() + "/bin";
    // The -o option sends the body to a file, so the Answer holds no program bytes and is ignored.
    // Only the sizes are compared below.
    call("/index/api/downloadBin", "-o " + out);
    EXPECT_EQ(toolkit::File::fileSize(out), toolkit::File::fileSize(toolkit::exePath()));
}

TEST_F(WebApiRoutes, FFmpegSourcesKeyedByDestination) {
    const std::string dst = rtmpUrl("ff");
    // Two prefixes are needed because the row that tests ffmpeg_cmd_key brings its own value.
    // Added to the first prefix, it would put the parameter into the query twice.
    const std::string add = "/index/api/addFFmpegSource?timeout_ms=15000&ffmpeg_cmd_key=ffmpeg.cmd_copy";
    const std::string add_default = "/index/api/addFFmpegSource?timeout_ms=15000";
    // The queries use a scheme that is not allowed, a source that smuggles further options in
    // after a space, a destination that ffmpeg would read as an option, a key that names no
    // command, and timeouts that are empty, zero or negative. The empty one counts as missing.
    struct Case {
        std::string query, msg;
    } refused[] = {
        {add + "&src_url=file:///etc/passwd&dst_url=" + dst, "\"src_url\""},
        {add + "&src_url=" + clipUrl() + "%20-f%20null&dst_url=" + dst, "\"src_url\""},
        {add + "&src_url=" + clipUrl() + "&dst_url=-y", "\"dst_url\""},
        {add_default + "&src_url=" + clipUrl() + "&dst_url=" + dst + "&ffmpeg_cmd_key=api.secret",
         "\"ffmpeg_cmd_key\""},
        {"/index/api/addFFmpegSource?timeout_ms=&src_url=" + clipUrl() + "&dst_url=" + dst,
         "缺少必要参数:\"src_url\",\"dst_url\",\"timeout_ms\""},
        {"/index/api/addFFmpegSource?timeout_ms=0&src_url=" + clipUrl() + "&dst_url=" + dst, "\"timeout_ms\""},
        {"/index/api/addFFmpegSource?timeout_ms=-5&src_url=" + clipUrl() + "&dst_url=" + dst, "\"timeout_ms\""},
    };
    for (const auto& c : refused) {
        auto answer = call(c.query);
        EXPECT_EQ(answer.json["code"].asInt(), -300) << c.query;
        EXPECT_NE(answer.json["msg"].asString().find(c.msg), std::string::npos) << answer.body;
    }
    // No refused call may leave an entry. The later checks for an empty registry build on this.
    EXPECT_EQ(ffmpegSourceRegistry().size(), 0u);

    // Started: the key is the destination's digest; another source for the same destination shares it.
    const auto before = ffmpegPids();
    auto added = call(add + "&src_url=" + clipUrl() + "&dst_url=" + dst);
    ASSERT_EQ(added.json["code"].asInt(), 0) << added.body;
    const std::string key = added.json["data"]["key"].asString();
    EXPECT_EQ(key, mediakit::md5Hex(dst));
    // A different source for the same destination gets the same key, because only the destination
    // goes into the digest.
    auto again = call(add + "&src_url=rtsp://127.0.0.1:1/other&dst_url=" + dst);
    EXPECT_EQ(again.json["data"]["key"].asString(), key) << again.body;
    std::set<int> children;
    for (int pid : ffmpegPids()) {
        if (!before.count(pid)) children.insert(pid);
    }
    // Two calls but one new child, so the second call joined the running source instead of
    // starting ffmpeg again.
    ASSERT_EQ(children.size(), 1u);
    const std::string media = "schema=rtmp&vhost=__defaultVhost__&app=live&stream=ff";
    auto info = call("/index/api/getMediaInfo?" + media).json;
    EXPECT_EQ(info["originTypeStr"].asString(), "ffmpeg_pull");
    // Still the address from the first call, which shows that the second one changed nothing about
    // the running source.
    EXPECT_EQ(info["originUrl"].asString(), clipUrl());

    // Closed while ffprobe reads it: the reader ends, the entry goes and ffmpeg with it.
    test_support::ChildProcess probe({"ffprobe", "-v", "error", "-show_entries", "packet=pts", "-of", "csv", dst},
                                     files->path());
    // Waits for the first printed packet, so the close below certainly meets an active reader.
    ASSERT_TRUE(probe.wait_for_text("packet,", 15000));
    EXPECT_EQ(call("/index/api/close_stream?" + media + "&force=1").json["result"].asInt(), 0);
    EXPECT_NE(probe.wait_exit(10000), -1);
    EXPECT_TRUE(wait_until([&] { return !ffmpegSourceRegistry().find(key); }, 5000));
    // An entry gone from the registry does not prove that the process has ended, so the child is
    // checked by its pid.
    EXPECT_TRUE(gone(*children.begin()));
    // Closing the stream already removed the source, so there is nothing left for this key to
    // delete.
    EXPECT_FALSE(call("/index/api/delFFmpegSource?key=" + key).json["data"]["flag"].asBool());

    // Deleted: once true, then false; the child goes.
    const auto before_second = ffmpegPids();
    ASSERT_EQ(call(add + "&src_url=" + clipUrl() + "&dst_url=" + dst).json["code"].asInt(), 0);
    EXPECT_TRUE(call("/index/api/delFFmpegSource?key=" + key).json["data"]["flag"].asBool());
    EXPECT_FALSE(call("/index/api/delFFmpegSource?key=" + key).json["data"]["flag"].asBool());
    for (int pid : ffmpegPids()) {
        if (!before_second.count(pid)) {
            EXPECT_TRUE(gone(pid)) << pid;
        }
    }
    // Waits until the stream has disappeared, since the same destination is published to again
    // further down.
    EXPECT_TRUE(wait_until([&] { return !call("/index/api/isMediaOnline?" + media).json["online"].asBool(); }, 10000));

    // A start that fails answers -1 with ffmpeg's end and leaves no entry.
    auto failed =
        call("/index/api/addFFmpegSource?timeout_ms=5000&src_url=rtsp://127.0.0.1:1/none&dst_url=" + rtmpUrl("bad"));
    EXPECT_EQ(failed.json["code"].asInt(), -1) << failed.body;
    EXPECT_NE(failed.json["msg"].asString().find("ffmpeg已经退出"), std::string::npos) << failed.body;
    EXPECT_EQ(ffmpegSourceRegistry().size(), 0u);

    // Teardown empties the registry and stops what runs.
    const auto before_teardown = ffmpegPids();
    ASSERT_EQ(call(add + "&src_url=" + clipUrl() + "&dst_url=" + dst).json["code"].asInt(), 0);
    // Called in the middle of the suite to see that a running source ends with it. The routes stop
    // answering here until the listener is added again.
    teardownWebApi();
    // The fixture installs the API only once, so without this call every later test would get no
    // answer from the routes.
    addHttpListener();
    EXPECT_EQ(ffmpegSourceRegistry().size(), 0u);
    for (int pid : ffmpegPids()) {
        if (!before_teardown.count(pid)) {
            EXPECT_TRUE(gone(pid)) << pid;
        }
    }
}

TEST_F(WebApiRoutes, PullProxiesOfTheHostsOwnStreams) {
    test_support::TempDir dir("web-api-pull");
    // Published over RTMP but awaited under rtsp, because the first two pulls read the stream
    // through the RTSP server.
    auto publisher = publishClip("origin", dir.path(), "rtsp");
    ASSERT_TRUE(publisher);
    const std::string rtsp_origin = "rtsp://127.0.0.1:" + std::to_string(rtsp->getPort()) + "/live/origin";
    const std::string add = "/index/api/addStreamProxy?vhost=__defaultVhost__&app=proxy";

    // Refused before anything starts.
    EXPECT_EQ(call(add + "&stream=p&url=file:///etc/passwd").json["code"].asInt(), -300);
    // A url that is present but empty is treated like a missing one.
    EXPECT_EQ(call(add + "&stream=p&url=").json["msg"].asString(), "缺少必要参数:\"vhost\",\"app\",\"stream\",\"url\"");
    EXPECT_EQ(call("/index/api/getProxyInfo?key=none").json["msg"].asString(), "can not find the proxy");
    EXPECT_EQ(pullProxyRegistry().size(), 0u);

    // Each protocol pulled into a stream of its own that a player reads; deleted, the stream goes.
    struct Case {
        std::string stream, query;
    } pulls[] = {
        {"rtsp_tcp", "&url=" + rtsp_origin},
        {"rtsp_udp", "&rtp_type=1&url=" + rtsp_origin},
        {"rtmp", "&timeout_sec=5&url=" + rtmpUrl("origin")},
        {"flv", "&url=http://127.0.0.1:" + std::to_string(http->getPort()) + "/live/origin.live.flv"},
    };
    for (const auto& c : pulls) {
        auto added = call(add + "&stream=" + c.stream + c.query);
        ASSERT_EQ(added.json["code"].asInt(), 0) << c.stream << ": " << added.body;
        const std::string key = added.json["data"]["key"].asString();
        // The key consists of host, app and stream only. The address has no part in it, which is
        // why the next call with another url finds the running proxy.
        EXPECT_EQ(key, "__defaultVhost__/proxy/" + c.stream);
        // The same stream again: the running proxy stays, whatever the url.
        EXPECT_EQ(call(add + "&stream=" + c.stream + "&url=rtsp://127.0.0.1:1/other").json["data"]["key"].asString(),
                  key);
        const std::string media = "schema=rtmp&vhost=__defaultVhost__&app=proxy&stream=" + c.stream;
        ASSERT_TRUE(
            wait_until([&] { return call("/index/api/isMediaOnline?" + media).json["online"].asBool(); }, 10000))
            << c.stream;
        auto info = call("/index/api/getMediaInfo?" + media).json;
        EXPECT_EQ(info["originTypeStr"].asString(), "pull") << c.stream;
        auto proxy = call("/index/api/getProxyInfo?key=" + key).json["data"];
        EXPECT_EQ(proxy["status"].asInt(), 0) << c.stream;
        EXPECT_EQ(proxy["rePullCount"].asUInt64(), 0u) << c.stream;
        // Reads the pulled stream as a player would, because a stream that is reported online need
        // not deliver media that can be decoded.
        EXPECT_NE(
            command_output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + rtmpUrl(c.stream, "proxy"))
                .find("h264"),
            std::string::npos)
            << c.stream;
        EXPECT_TRUE(call("/index/api/delStreamProxy?key=" + key).json["data"]["flag"].asBool());
        // The second deletion finds nothing, so true is answered once per proxy.
        EXPECT_FALSE(call("/index/api/delStreamProxy?key=" + key).json["data"]["flag"].asBool());
        EXPECT_TRUE(
            wait_until([&] { return !call("/index/api/isMediaOnline?" + media).json["online"].asBool(); }, 10000))
            << c.stream;
    }

    // A first pull that fails answers -1 with its reason and leaves no entry.
    auto failed = call(add + "&stream=dead&retry_count=0&timeout_sec=2&url=rtsp://127.0.0.1:1/none");
    EXPECT_EQ(failed.json["code"].asInt(), -1) << failed.body;
    EXPECT_FALSE(failed.json["msg"].asString().empty());
    // Needed for the next step as well, which waits for the size to become exactly 1.
    EXPECT_EQ(pullProxyRegistry().size(), 0u);

    // Deleted while its first pull waits on a silent peer: the add answers then, not never.
    uint16_t silent_port = 0;
    // The socket listens but never accepts. The system completes the connection on its own, so the
    // client is connected and then waits for an answer that does not come.
    const int silent = test_support::bound_socket(SOCK_STREAM, &silent_port);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(listen(silent, 4), 0);
    Answer pending;
    // The add request returns only when its first pull has a result, so it needs a thread of its
    // own while the test deletes the proxy. The thread writes pending, which must not be read
    // before the join.
    std::thread adder([&] {
        pending = call(add + "&stream=silent&timeout_sec=15&url=rtsp://127.0.0.1:" + std::to_string(silent_port) + "/x");
    });
    // The entry appears while the first pull is still undecided. Deleting before that would find
    // nothing and leave the add waiting.
    EXPECT_TRUE(wait_until([] { return pullProxyRegistry().size() == 1; }, 5000));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(call("/index/api/delStreamProxy?key=__defaultVhost__/proxy/silent").json["data"]["flag"].asBool());
    adder.join();
    // Five seconds is far below the 15 second timeout of the pull, so the deletion must have
    // caused the answer and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(pending.json["code"].asInt(), -1) << pending.body;
    EXPECT_EQ(pending.json["msg"].asString(), "removed before its first result");
    close(silent);
    publisher->signal(SIGTERM);
}

TEST_F(WebApiRoutes, PushersToTheHostsOwnServers) {
    test_support::TempDir dir("web-api-push");
    auto publisher = publishClip("pushsrc", dir.path(), "rtsp");
    ASSERT_TRUE(publisher);
    const std::string source = "vhost=__defaultVhost__&app=live&stream=pushsrc";
    const std::string rtsp_base = "rtsp://127.0.0.1:" + std::to_string(rtsp->getPort()) + "/pushed/";
    // The empty stream name leaves a base that ends in "/pushed/", to which each case adds one
    // letter.
    const std::string rtmp_base = rtmpUrl("", "pushed");

    auto missing = call(
        "/index/api/addStreamPusherProxy?schema=rtmp&vhost=__defaultVhost__&app=live&stream=none"
        "&dst_url=" +
        rtmp_base + "x");
    EXPECT_EQ(missing.json["code"].asInt(), -1);
    EXPECT_EQ(missing.json["msg"].asString(), "can not find the source stream");
    // An option in place of an address is refused as bad input with -300, unlike the missing
    // source above, which gets -1.
    EXPECT_EQ(call("/index/api/addStreamPusherProxy?schema=rtmp&" + source + "&dst_url=-f").json["code"].asInt(), -300);
    EXPECT_EQ(call("/index/api/getProxyPusherInfo?key=none").json["msg"].asString(), "can not find pusher");

    // Two destinations of one source: keys that differ in the destination's digest only; each
    // pushed stream arrives and goes when its pusher is deleted.
    struct Case {
        std::string schema, dst;
    } pushes[] = {{"rtmp", rtmp_base + "a"}, {"rtmp", rtmp_base + "b"}, {"rtsp", rtsp_base + "c"}};
    std::vector<std::string> keys;
    for (const auto& c : pushes) {
        auto added = call("/index/api/addStreamPusherProxy?schema=" + c.schema + "&" + source + "&dst_url=" + c.dst);
        ASSERT_EQ(added.json["code"].asInt(), 0) << c.dst << ": " << added.body;
        keys.push_back(added.json["data"]["key"].asString());
        // The digest covers the full destination address, so even one changed letter gives another
        // key.
        EXPECT_EQ(keys.back(), c.schema + "/__defaultVhost__/live/pushsrc/" + mediakit::md5Hex(c.dst));
        // The last character of the destination is the stream name: ".../pushed/a" is looked up as
        // stream a.
        const std::string pushed =
            "schema=" + c.schema + "&vhost=__defaultVhost__&app=pushed&stream=" + c.dst.substr(c.dst.size() - 1);
        EXPECT_TRUE(
            wait_until([&] { return call("/index/api/isMediaOnline?" + pushed).json["online"].asBool(); }, 10000))
            << c.dst;
        auto pusher = call("/index/api/getProxyPusherInfo?key=" + keys.back()).json["data"];
        EXPECT_EQ(pusher["status"].asInt(), 0) << c.dst;
        EXPECT_EQ(pusher["rePublishCount"].asUInt64(), 0u) << c.dst;
    }
    // All three run side by side, which shows that a later pusher did not replace an earlier one
    // of the same source.
    EXPECT_EQ(pusherRegistry().size(), 3u);
    // Deleted one by one, each with a wait for its own stream to go, while the source stays
    // online.
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(call("/index/api/delStreamPusherProxy?key=" + keys[i]).json["data"]["flag"].asBool());
        const std::string pushed = "schema=" + pushes[i].schema + "&vhost=__defaultVhost__&app=pushed&stream=" +
                                   pushes[i].dst.substr(pushes[i].dst.size() - 1);
        EXPECT_TRUE(
            wait_until([&] { return !call("/index/api/isMediaOnline?" + pushed).json["online"].asBool(); }, 10000))
            << pushes[i].dst;
    }
    EXPECT_FALSE(call("/index/api/delStreamPusherProxy?key=" + keys[0]).json["data"]["flag"].asBool());

    // A destination that refuses: -1 and no entry.
    auto failed = call("/index/api/addStreamPusherProxy?schema=rtmp&" + source +
                       "&retry_count=0&timeout_sec=2&dst_url=rtmp://127.0.0.1:1/x/y");
    // With retry_count=0 the first failure is final, so the error comes back in this reply instead
    // of leading to further attempts.
    EXPECT_EQ(failed.json["code"].asInt(), -1) << failed.body;
    EXPECT_EQ(pusherRegistry().size(), 0u);
    publisher->signal(SIGTERM);
}

// The snapshot file a request of second 1000 claims, from what its folder listed. "gone" stands for
// a file that another request of the same second moved away after the listing.
TEST(SnapCache, ClaimsNeverTruncateAPicture) {
    // Files and listing are separate so that a row can describe a folder that changed between the
    // listing and the claim. The ages follow from the names: at second 1000 with a limit of 30,
    // 990.jpeg is 10 seconds old and fresh, while 900.jpeg is 100 seconds old and expired.
    struct Case {
        const char* what;
        std::vector<std::string> files;  // name and content written first
        std::vector<std::string> listing;
        int expire_sec;
        std::string fresh;  // the file answered as it is
        bool moved;
        std::string name_holds;
    } cases[] = {
        {"a fresh picture is answered", {"990.jpeg"}, {"990.jpeg"}, 30, "990.jpeg", false, ""},
        {"an expired picture stands in", {"900.jpeg"}, {"900.jpeg"}, 30, "", true, "900.jpeg"},
        {"nothing: an empty placeholder", {}, {}, 30, "", false, ""},
        {"the other request's moved picture stays", {"1000.jpeg"}, {"900.jpeg"}, 30, "", false, "1000.jpeg"},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir("snap-claim");
        const std::string base = dir.path() + "/";
        // Each file contains its own name, so the content found later tells which file it was
        // before a move.
        for (const auto& file : c.files) test_support::write_text(base + file, file);
        std::vector<std::string> listing;
        for (const auto& file : c.listing) listing.push_back(base + file);
        // In the last row the listing still shows 900.jpeg, which is gone, while 1000.jpeg already
        // holds another request's picture. The claim has to leave that picture as it is and report
        // no move of its own.
        const auto claim = claimSnapName(listing, base + "1000.jpeg", 1000, c.expire_sec);
        EXPECT_EQ(claim.fresh, c.fresh.empty() ? "" : base + c.fresh) << c.what;
        EXPECT_EQ(claim.moved, c.moved) << c.what;
        // With a fresh picture there is nothing to claim, so the new name is checked only in the
        // other rows.
        if (c.fresh.empty()) {
            EXPECT_TRUE(toolkit::File::fileExist(base + "1000.jpeg")) << c.what;
            EXPECT_EQ(test_support::read_text(base + "1000.jpeg"), c.name_holds) << c.what;
        }
    }
}

TEST_F(WebApiRoutes, SnapshotCacheKeepsTheFoldersOfTheNewestUrls) {
    // The directory of a URL is the root, a digest of 32 characters and a slash. Cutting off 33
    // characters leaves the root with its own slash.
    const std::string root = snapDirectory("").substr(0, snapDirectory("").size() - 33);
    // Counts only directories with names of 32 characters, so the folder called other is never
    // part of the numbers.
    auto md5_folders = [&] {
        std::set<std::string> names;
        toolkit::File::scanDir(root, [&names](const std::string& path, bool is_dir) {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (is_dir && name.size() == 32) names.insert(name);
            return true;
        });
        return names;
    };
    // Four folders older than any other, and one that is not a URL's.
    std::vector<std::string> old;
    for (int year = 0; year < 4; ++year) {
        const std::string dir = snapDirectory("rtsp://old/" + std::to_string(year));
        // The file is written before the folder's time is set, because creating an entry updates
        // the time of the folder itself.
        test_support::write_text(dir + "1.jpeg", "x");
        // Year 0 is dated ten years back, year 1 nine, year 2 eight and year 3 seven, so old is
        // ordered from the oldest to the newest.
        std::filesystem::last_write_time(
            dir, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * (10 - year)));
        old.push_back(dir.substr(root.size(), 32));
    }
    // Dated twenty years back, it is the oldest of all. Its survival shows that the pruning passes
    // over folders that are not named like a digest.
    test_support::write_text(root + "other/1.jpeg", "x");
    std::filesystem::last_write_time(root + "other",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
    // Other tests may have left folders here, so the limit is set relative to the count. With only
    // these four present it would be 2, and years 0 and 1 would go.
    const size_t before = md5_folders().size();
    pruneSnapCache(before - 2);
    const auto after = md5_folders();
    EXPECT_EQ(after.size(), before - 2);
    EXPECT_FALSE(after.count(old[0]));
    EXPECT_FALSE(after.count(old[1]));
    EXPECT_TRUE(after.count(old[2]));
    EXPECT_TRUE(after.count(old[3]));
    EXPECT_TRUE(toolkit::File::fileExist(root + "other/1.jpeg"));
}

// The steps depend on their order: failures are answered differently before and after the first
// success, and the cache folder of the refused address is emptied or filled by hand in between.
TEST_F(WebApiRoutes, SnapshotsFromTheCacheOrFFmpeg) {
    struct Snap {
        std::string type, body;
    };
    // Works like call(), but the last line carries the content type. A picture may contain
    // newlines of its own, so the split has to be at the last one.
    auto snap = [&](const std::string& url, const std::string& timeout_sec = "10") {
        const std::string out = command_output(
            "curl -s -m 30 -w '\\n%{content_type}' 'http://127.0.0.1:" + std::to_string(http->getPort()) +
            "/index/api/getSnap?url=" + url + "&timeout_sec=" + timeout_sec + "&expire_sec=30'");
        const auto nl = out.rfind('\n');
        return nl == std::string::npos ? Snap{} : Snap{out.substr(nl + 1), out.substr(0, nl)};
    };
    // Lists the bare names in a folder, which lets the steps below check for left-over
    // placeholders and count the pictures.
    auto entries = [](const std::string& dir) {
        std::vector<std::string> names;
        toolkit::File::scanDir(dir, [&names](const std::string& path, bool) {
            names.push_back(path.substr(path.rfind('/') + 1));
            return true;
        });
        return names;
    };
    const std::string refused_url = "rtsp://127.0.0.1:1/none";
    const std::string refused_dir = snapDirectory(refused_url);

    // Before any snapshot succeeded, a failure answers ffmpeg's own words; no placeholder stays.
    auto first = snap(refused_url);
    // Plain text is answered only as long as no snapshot has ever succeeded in this process. The
    // same failure gives the default image near the end of this test.
    EXPECT_EQ(first.type, "text/plain");
    EXPECT_NE(first.body.find("127.0.0.1:1"), std::string::npos) << first.body;
    // The name claimed for the picture is an empty file at first. Left in place, it could later be
    // taken for a fresh snapshot.
    EXPECT_TRUE(entries(refused_dir).empty());

    // Fresh in the cache: answered without ffmpeg, whatever the URL does.
    const auto now = time(nullptr);
    // The file name is the second the picture was taken, so this one is new enough for the 30
    // second limit.
    test_support::write_text(refused_dir + std::to_string(now) + ".jpeg", "CACHED");
    EXPECT_EQ(snap(refused_url).body, "CACHED");
    // Expired, and ffmpeg fails: the older image is answered and kept under the new name.
    toolkit::File::delete_file(refused_dir);
    // A hundred seconds exceeds the limit of 30, so the picture may only stand in after ffmpeg has
    // failed.
    test_support::write_text(refused_dir + std::to_string(now - 100) + ".jpeg", "OLD");
    auto old = snap(refused_url);
    EXPECT_EQ(old.type, "image/jpeg");
    EXPECT_EQ(old.body, "OLD");
    auto left = entries(refused_dir);
    // A single entry means that the old picture was moved to the new name and not copied.
    ASSERT_EQ(left.size(), 1u);
    // Reading stops at the dot, so only the second in the name is compared. It has to belong to
    // this request and not to the older picture.
    EXPECT_GE(atoll(left[0].c_str()), now);

    // A real picture of the clip, then the same file again from the cache.
    auto picture = snap(clipUrl());
    EXPECT_EQ(picture.type, "image/jpeg");
    ASSERT_GE(picture.body.size(), 3u);
    // These three bytes begin every JPEG file.
    EXPECT_EQ(picture.body.substr(0, 3), "\xff\xd8\xff");
    // Equal bytes alone would not prove that the cache was used, so the next line also checks that
    // only one file exists.
    EXPECT_EQ(snap(clipUrl()).body, picture.body);
    EXPECT_EQ(entries(snapDirectory(clipUrl())).size(), 1u);

    // After a success, a failure shows the default image; so does a peer that never answers, once
    // ffmpeg's time is up.
    toolkit::File::delete_file(refused_dir);
    auto fallback = snap(refused_url);
    // The type changes to PNG along with the body, because the default image is a file named
    // logo.png.
    EXPECT_EQ(fallback.type, "image/png");
    EXPECT_EQ(fallback.body, "LOGO");
    uint16_t silent_port = 0;
    const int silent = test_support::bound_socket(SOCK_STREAM, &silent_port);
    ASSERT_GE(silent, 0);
    // Connections are completed by the system but never accepted, so ffmpeg connects and then
    // waits in vain for a reply.
    ASSERT_EQ(listen(silent, 4), 0);
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent_port) + "/x";
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(snap(silent_url, "2").body, "LOGO");
    // The request allowed two seconds. Eight leaves room for ending ffmpeg and still shows that
    // the limit was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
    close(silent);
    // Running into the time limit also has to remove the placeholder.
    EXPECT_TRUE(entries(snapDirectory(silent_url)).empty());

    // Refused before anything runs.
    EXPECT_EQ(call("/index/api/getSnap?url=file:///etc/passwd&timeout_sec=1&expire_sec=1").json["code"].asInt(), -300);
    // A timeout of zero is refused as bad input, while leaving it out, as in the next call, names
    // the missing parameters.
    EXPECT_EQ(call("/index/api/getSnap?url=" + clipUrl() + "&timeout_sec=0&expire_sec=1").json["code"].asInt(), -300);
    EXPECT_EQ(call("/index/api/getSnap?url=" + clipUrl() + "&expire_sec=1").json["msg"].asString(),
              "缺少必要参数:\"url\", \"timeout_sec\", \"expire_sec\"");
}

}  // namespace
