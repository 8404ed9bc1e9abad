// The installed hooks steering the engine: a test host with the kit's servers and installWebHook,
// a stand-in hook service, and ffmpeg, ffprobe and curl as peers over [::1] (not local, so the
// authorising hooks are asked) and 127.0.0.1 (local, so they are not).
#include <gtest/gtest.h>

#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "media/WebApi/ProxyRegistry.h"
#include "media/WebApi/WebApi.h"
#include "media/WebHook/OriginPull.h"
#include "media/WebHook/WebHook.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "mediakit/Rtsp/RtspAuth.h"
#include "mediakit/Rtsp/RtspSession.h"
#include "mediakit/Server/ServerConfig.h"
#include "support/child_process.h"
#include "support/net.h"
#include "support/node/fake_peer.h"
#include "support/node/hook_service.h"
#include "support/node/kit_log.h"
#include "support/wait.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace {

using test_support::HookService;

// Starts RTSP, RTMP and HTTP servers in the test process, installs the web API and the hooks once
// for the suite, and points the hook URLs at a HookService. A test scripts the service's answers,
// lets ffmpeg, ffprobe or curl act as a client, and compares what the client got with the calls
// the service recorded. Servers, settings, registries and the service are shared by the tests.
// SetUp restores the call record, the script and the common hook URLs, so a test that changes
// other settings has to put them back itself.
void setConfig(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) toolkit::mINI::Instance().set(key, value);
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
}

std::string sampleFile() {
    // A static local, so the clip is encoded at the first call and reused by later publishers. The
    // process id in its name keeps parallel test runs apart.
    static const std::string path = [] {
        auto file =
            (std::filesystem::temp_directory_path() / ("hook-sample-" + std::to_string(getpid()) + ".ts")).string();
        // One key frame a second (25 frames at 25 per second) lets HLS and MP4 cut files at whole
        // seconds. H.264 and AAC fit FLV, so publishers can copy the streams instead of encoding
        // again.
        test_support::run_command(
            "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine "
            "-t 4 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac '" +
            file + "'");
        return file;
    }();
    return path;
}

// The servers and the service are static because gtest builds a new fixture object for each test,
// while the host must live for the whole suite.
class HookHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mediakit::installOutputs();
        root = (std::filesystem::temp_directory_path() / ("hook-host-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(root);
        // The list holds addresses, so the loop assigns the static members themselves and not
        // copies of them.
        for (auto& server : {&rtsp, &rtmp, &http}) *server = std::make_shared<toolkit::TcpServer>();
        rtsp->start<mediakit::RtspSession>(0, "::");
        rtmp->start<mediakit::RtmpSession>(0, "::");
        http->start<mediakit::HttpSession>(0, "::");
        service = new HookService();
        // Retries are off so that a failing hook answers its client after one attempt. The
        // one-second no-reader delay keeps that test short, and a flow threshold of 0 lets even a
        // brief play be reported.
        setConfig({{"http.rootPath", root},
                   {"protocol.hls_save_path", root},
                   {Hook::kEnable, "1"},
                   {Hook::kRetry, "0"},
                   {Hook::kTimeoutSec, "3"},
                   {"api.secret", "test-secret"},
                   {"api.apiDebug", "0"},
                   {Hook::kAdminParams, "secret=test-secret"},
                   {"general.streamNoneReaderDelayMS", "1000"},
                   {"general.flowThreshold", "0"}});
        // The lambda asks the service for its address, so the service has to exist before this
        // line.
        hookUrls([](const std::string& event) { return service->url("/index/hook/" + event); });
        // Installation comes after the settings because installWebHook looks at hook.enable when
        // it is called: installed with "0", it sends no start report and no keep-alive even if
        // hooks are switched on later.
        installWebApi();
        installWebHook();
    }
    static void TearDownTestSuite() {
        // The hooks go first, while the service they post to still exists.
        teardownWebHook();
        teardownWebApi();
        delete service;
        http.reset();
        rtmp.reset();
        rtsp.reset();
        std::filesystem::remove_all(root);
    }
    // The URLs are set again here because the sample-receiver test points them at the host itself.
    void SetUp() override {
        service->clear();
        service->setScript(nullptr);
        hookUrls([](const std::string& event) { return service->url("/index/hook/" + event); });
    }

    // Every event's hook URL as url_of gives it.
    static void hookUrls(const std::function<std::string(const std::string& event)>& url_of) {
        std::map<std::string, std::string> urls;
        for (const auto& event :
             {"on_publish", "on_play", "on_flow_report", "on_rtsp_realm", "on_rtsp_auth", "on_stream_changed",
              "on_stream_not_found", "on_record_ts", "on_shell_login", "on_stream_none_reader", "on_send_rtp_stopped",
              "on_http_access", "on_rtp_server_timeout"}) {
            urls[std::string("hook.") + event] = url_of(event);
        }
        setConfig(urls);
    }

    // path comes without its leading slash, and an IPv6 host with its brackets, as in "[::1]".
    static std::string url(const char* schema, uint16_t port, const std::string& host, const std::string& path) {
        return std::string(schema) + "://" + host + ":" + std::to_string(port) + "/" + path;
    }
    // An ffmpeg pushing the sample over RTMP until dropped.
    static std::unique_ptr<test_support::ChildProcess> publish(const std::string& host, const std::string& path) {
        // -re sends at playing speed and -stream_loop -1 repeats the 4 s clip without end, so the
        // stream does not run out in the middle of a test.
        return std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop",
                                     "-1", "-i", sampleFile(), "-c", "copy", "-f", "flv",
                                     url("rtmp", rtmp->getPort(), host, path)},
            ::testing::TempDir());
    }
    // Looks for the RTMP form of the stream, whichever way it came in. With wait_ms 0 it serves as
    // a check of the present state, as inside the tests' own wait loops.
    static bool online(const std::string& app, const std::string& stream, int wait_ms = 10000) {
        return test_support::wait_until(
            [&] { return mediakit::MediaSource::find("rtmp", mediakit::kDefaultVhost, app, stream) != nullptr; },
            wait_ms);
    }
    // Returns 0 when ffprobe could open the target and read its streams. The time limit is in
    // microseconds, so a connection that stays silent ends after 8 s instead of hanging the test.
    static int probe(const std::string& target) {
        return test_support::run_command(
            "ffprobe -v error -rw_timeout 8000000 -show_entries stream=codec_name -of csv '" + target +
            "' >/dev/null 2>&1");
    }

    static std::string root;
    static toolkit::TcpServer::Ptr rtsp, rtmp, http;
    // Created in SetUpTestSuite and deleted in TearDownTestSuite; the hook URLs point at it in
    // between.
    static HookService* service;
};
std::string HookHost::root;
toolkit::TcpServer::Ptr HookHost::rtsp, HookHost::rtmp, HookHost::http;
HookService* HookHost::service = nullptr;

TEST_F(HookHost, PublishIsAdmittedWithTheReplyOptionsOrRefused) {
    service->setScript([](const HookService::Call& call) {
        if (call.path != "/index/hook/on_publish") return HookService::allow();
        // The array in "list" cannot become a text option. It must be skipped without spoiling
        // enable_hls or the admission.
        return call.json["stream"].asString() == "refused" ? HookService::deny()
                                                           : HookService::allow("\"enable_hls\":true,\"list\":[1]");
    });
    auto admitted = publish("[::1]", "live/admitted");
    ASSERT_TRUE(online("live", "admitted"));
    auto calls = service->callsTo("/index/hook/on_publish");
    // One question for one push, although a push may register several kinds of source.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].json["ip"].asString(), "::1");
    EXPECT_EQ(calls[0].json["originTypeStr"].asString(), "rtmp_push");
    EXPECT_EQ(calls[0].json["app"].asString(), "live");
    // the reply's enable_hls made a playlist
    EXPECT_TRUE(
        test_support::wait_until([] { return std::filesystem::exists(root + "/live/admitted/hls.m3u8"); }, 15000));
    // the stream-changed hook saw it register, with the source object
    ASSERT_TRUE(service->waitCalls("/index/hook/on_stream_changed", 1, 5000));
    auto changed = service->callsTo("/index/hook/on_stream_changed")[0].json;
    EXPECT_TRUE(changed["regist"].asBool());
    EXPECT_TRUE(changed.isMember("tracks"));
    EXPECT_TRUE(changed.isMember("originTypeStr"));

    auto refused = publish("[::1]", "live/refused");
    // The input loops forever, so ffmpeg ends here because the server refused it, and with an
    // error code.
    EXPECT_EQ(refused->wait_exit(10000) != 0, true);
    EXPECT_FALSE(online("live", "refused", 500));

    // local and administrator's pushes ask nobody
    service->clear();
    auto local = publish("127.0.0.1", "live/local");
    // The query equals hook.admin_params, which lets this push in without a question although it
    // comes over [::1].
    auto admin = publish("[::1]", "live/admin?secret=test-secret");
    EXPECT_TRUE(online("live", "local"));
    EXPECT_TRUE(online("live", "admin"));
    // Checked after both streams are online: a question would have come before the admission, so
    // it would be on record by now.
    EXPECT_TRUE(service->callsTo("/index/hook/on_publish").empty());

    // Ending ffmpeg makes the stream unregister, which the hook reports with regist false.
    admitted.reset();
    ASSERT_TRUE(test_support::wait_until([] { return !online("live", "admitted", 0); }, 10000));
    ASSERT_TRUE(test_support::wait_until(
        [] {
            // Other streams of this test also report changes, so the stream's name is compared
            // along with the flag.
            for (auto& call : service->callsTo("/index/hook/on_stream_changed")) {
                if (!call.json["regist"].asBool() && call.json["stream"].asString() == "admitted") return true;
            }
            return false;
        },
        5000));
    for (auto& call : service->callsTo("/index/hook/on_stream_changed")) {
        // A registration carries the whole source object and is larger; the size rule below holds
        // for removals.
        if (call.json["regist"].asBool()) continue;
        // schema, vhost, app, stream, regist and the server id
        EXPECT_EQ(call.json.size(), 6u);
    }
}

TEST_F(HookHost, PlayersAreAdmittedOrRefusedAndRtspLoginsChecked) {
    // Pushed from the local address, so the source needs no admission of its own and on_publish
    // stays out of the picture.
    auto source = publish("127.0.0.1", "live/play");
    ASSERT_TRUE(online("live", "play"));
    service->setScript([](const HookService::Call& call) {
        const auto& body = call.json;
        if (call.path == "/index/hook/on_play") {
            return body["params"].asString() == "deny=1" ? HookService::deny() : HookService::allow();
        }
        if (call.path == "/index/hook/on_rtsp_realm") {
            // A 500 stands for a realm hook that fails. With hook.retry 0 the failure is final
            // after one attempt.
            return body["params"].asString() == "realm=broken" ? HookService::Answer{500, "", 0}
                                                               : HookService::allow("\"realm\":\"cams\"");
        }
        if (call.path == "/index/hook/on_rtsp_auth") return HookService::allow("\"encrypted\":false,\"passwd\":\"pw\"");
        return HookService::allow();
    });
    const auto flv = url("http", http->getPort(), "[::1]", "live/play.live.flv");
    EXPECT_EQ(probe(flv), 0);
    EXPECT_NE(probe(flv + "?deny=1"), 0);
    // One question for each player, the refused one included.
    ASSERT_EQ(service->callsTo("/index/hook/on_play").size(), 2u);
    EXPECT_EQ(service->callsTo("/index/hook/on_play")[0].json["ip"].asString(), "::1");
    // the admitted player's flow, reported when it left
    ASSERT_TRUE(service->waitCalls("/index/hook/on_flow_report", 1, 5000));
    auto flow = service->callsTo("/index/hook/on_flow_report")[0].json;
    EXPECT_TRUE(flow["player"].asBool());
    // Even a probe's few packets count, as the suite sets the flow threshold to 0.
    EXPECT_GT(flow["totalBytes"].asUInt64(), 0u);
    EXPECT_EQ(flow["stream"].asString(), "play");
    EXPECT_EQ(flow["ip"].asString(), "::1");

    // The third case has the right password and must still fail, because its realm question went
    // wrong. A broken hook thus closes the stream instead of opening it.
    struct Case {
        const char* userinfo;
        const char* params;
        bool plays;
    } cases[] = {{"u:pw@", "", true}, {"u:bad@", "", false}, {"u:pw@", "?realm=broken", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.userinfo) + c.params);
        service->clear();
        std::string rtsp_url =
            "rtsp://" + std::string(c.userinfo) + "[::1]:" + std::to_string(rtsp->getPort()) + "/live/play" + c.params;
        EXPECT_EQ(probe(rtsp_url) == 0, c.plays);
        auto auth = service->callsTo("/index/hook/on_rtsp_auth");
        if (std::string(c.params).empty()) {
            ASSERT_FALSE(auth.empty());
            EXPECT_EQ(auth[0].json["user_name"].asString(), "u");
            EXPECT_EQ(auth[0].json["realm"].asString(), "cams");
        } else {
            // under the failed realm nobody is asked and every password fails
            EXPECT_TRUE(auth.empty());
        }
    }
    // a local player asks nobody (reports of the earlier players may still arrive: only questions count)
    service->clear();
    EXPECT_EQ(probe(url("rtsp", rtsp->getPort(), "127.0.0.1", "live/play")), 0);
    for (const char* question : {"/index/hook/on_play", "/index/hook/on_rtsp_realm", "/index/hook/on_rtsp_auth"}) {
        EXPECT_TRUE(service->callsTo(question).empty()) << question;
    }
}

TEST_F(HookHost, HttpAccessIsGrantedRefusedOrLocal) {
    std::filesystem::create_directories(root + "/files");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // curl asks for it.
    std::ofstream(root + "/files/a.txt") << "a";
    service->setScript([](const HookService::Call& call) {
        // The same file is granted or refused by its query alone, so the 403 below comes from the
        // hook and not from the path.
        if (call.json["params"].asString() == "deny=1") return HookService::deny();
        return HookService::allow("\"err\":\"\",\"path\":\"/files/\",\"second\":600");
    });
    // Gives the HTTP status as text; curl throws the body away.
    auto status = [](const std::string& host, const std::string& path) {
        return test_support::command_output("curl -s -o /dev/null -w '%{http_code}' '" +
                                            url("http", http->getPort(), host, path) + "'");
    };
    EXPECT_EQ(status("[::1]", "files/a.txt"), "200");
    auto calls = service->callsTo("/index/hook/on_http_access");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].json["path"].asString(), "/files/a.txt");
    EXPECT_FALSE(calls[0].json["is_dir"].asBool());
    EXPECT_TRUE(calls[0].json.isMember("header.User-Agent"));
    // Each curl run starts without cookies, so an earlier grant for /files/ cannot carry over and
    // the hook is asked again.
    EXPECT_EQ(status("[::1]", "files/a.txt?deny=1"), "403");
    service->clear();
    EXPECT_EQ(status("127.0.0.1", "files/a.txt"), "200");
    // (reports of the earlier requests may still arrive: only the access question counts)
    EXPECT_TRUE(service->callsTo("/index/hook/on_http_access").empty());
    // a forwarded address does not make a local peer of a remote one, nor the reverse
    setConfig({{"http.forwarded_ip_header", "X-Real-IP"}});
    // The header is accepted as the client's address here, yet the connection itself comes from
    // [::1]. If the header decided what is local, the hook would be skipped and the answer would
    // be 200; the 403 shows that it was asked.
    EXPECT_EQ(test_support::command_output("curl -s -o /dev/null -w '%{http_code}' -H 'X-Real-IP: 127.0.0.1' '" +
                                           url("http", http->getPort(), "[::1]", "files/a.txt?deny=1") + "'"),
              "403");
    // Later tests must see the real peer address again.
    setConfig({{"http.forwarded_ip_header", ""}});
}

TEST_F(HookHost, StreamsNobodyWatchesCloseOnRequestAndMissingStreamsAskOrClose) {
    service->setScript([](const HookService::Call& call) {
        if (call.path == "/index/hook/on_stream_none_reader" || call.path == "/index/hook/on_stream_not_found") {
            return HookService::allow("\"close\":true");
        }
        return HookService::allow();
    });
    // The publisher keeps running through the test, so the stream can go away because of the
    // hook's reply and not because its source ended.
    auto source = publish("127.0.0.1", "live/unwatched");
    ASSERT_TRUE(online("live", "unwatched"));
    // the last reader leaves
    EXPECT_EQ(probe(url("rtsp", rtsp->getPort(), "127.0.0.1", "live/unwatched")), 0);
    // The question comes after the no-reader delay of 1000 ms, counted from the probe's leaving,
    // so the 10 s wait has ample room.
    ASSERT_TRUE(service->waitCalls("/index/hook/on_stream_none_reader", 1, 10000));
    EXPECT_TRUE(test_support::wait_until([] { return !online("live", "unwatched", 0); }, 5000));

    // a missing stream: the hook says close, so the player gives up at once
    auto started = std::chrono::steady_clock::now();
    EXPECT_NE(probe(url("http", http->getPort(), "[::1]", "live/missing.live.flv")), 0);
    // ffprobe would give up by itself after 8 s without data, so ending within 5 s shows that the
    // server closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(service->callsTo("/index/hook/on_stream_not_found").size(), 1u);
    // an edge asking: closed with no hook
    service->clear();
    // edge=1 is the marker getPullUrl adds to an edge's request. An origin without the stream must
    // refuse such a request instead of starting a search of its own.
    EXPECT_NE(probe(url("http", http->getPort(), "[::1]", "live/missing.live.flv?edge=1&vhost=x")), 0);
    EXPECT_TRUE(service->callsTo("/index/hook/on_stream_not_found").empty());
}

TEST_F(HookHost, APlayerWaitsForASlowHookNoLongerThanItsBound) {
    // The player's bound of 1 s is shorter than the suite's 3 s hook limit, so it is the one that
    // ends the wait.
    setConfig({{"general.playTimeoutMS", "1000"}});
    auto source = publish("127.0.0.1", "live/slow");
    ASSERT_TRUE(online("live", "slow"));
    service->setScript([](const HookService::Call& call) {
        auto answer = HookService::allow();
        // The answer would come after 8 s, later than the player's bound and the hook's own time
        // limit.
        if (call.json["params"].asString() == "slow=1") answer.delay_ms = 8000;
        return answer;
    });
    const auto flv = url("http", http->getPort(), "[::1]", "live/slow.live.flv");
    auto started = std::chrono::steady_clock::now();
    // std::launch::async gives the slow player its own thread, so the plain probe below runs while
    // the slow question is still open.
    auto slow = std::async(std::launch::async, [&] { return probe(flv + "?slow=1"); });
    // the engine goes on while the hook service takes its time
    EXPECT_EQ(probe(flv), 0);
    EXPECT_NE(slow.get(), 0);
    // the late admission is dropped: the player was refused at its bound, long before the answer
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(6000));
    // Both questions reached the service, so the slow player was refused after asking and not
    // before.
    EXPECT_TRUE(service->waitCalls("/index/hook/on_play", 2, 5000));
    setConfig({{"general.playTimeoutMS", "10000"}});
}

// The events no client of the test can cause (no shell server; an RTP send or an RTP port that
// stops; a finished record file) raised as the kit raises them.
TEST_F(HookHost, ReportsOfEventsWithoutAnAnswer) {
    service->setScript([](const HookService::Call& call) {
        return call.json["user_name"].asString() == "eve" ? HookService::deny() : HookService::allow();
    });
    auto& center = toolkit::NoticeCenter::Instance();
    struct Login {
        std::string user, ip;
        bool asks, allowed;
    } logins[] = {{"ann", "::1", true, true}, {"eve", "::1", true, false}, {"eve", "127.0.0.1", false, true}};
    for (const auto& login : logins) {
        SCOPED_TRACE(login.user + "@" + login.ip);
        service->clear();
        test_support::FakePeer peer(login.ip);
        std::promise<std::string> answer;
        // A promise takes one value; a second call of the invoker would throw instead of passing
        // unnoticed.
        std::function<void(const std::string&)> invoker = [&answer](const std::string& err) { answer.set_value(err); };
        // The arguments have to arrive in the listener's types, hence the explicit std::string and
        // the cast to the SockInfo base: a bare "pw" would travel as a character array and the
        // peer as a FakePeer.
        center.emitEvent(mediakit::kBroadcastShellLogin, std::string(login.user), std::string("pw"), invoker,
                         static_cast<toolkit::SockInfo&>(peer));
        auto err = answer.get_future();
        // A bounded wait turns a lost answer into a failed test instead of a hang.
        ASSERT_EQ(err.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(err.get().empty(), login.allowed);
        auto calls = service->callsTo("/index/hook/on_shell_login");
        ASSERT_EQ(calls.size(), login.asks ? 1u : 0u);
        if (login.asks) {
            EXPECT_EQ(calls[0].json["passwd"].asString(), "pw");
            EXPECT_EQ(calls[0].json["id"].asString(), "fake");
            EXPECT_EQ(calls[0].json["port"].asInt(), 50000);
        }
    }

    service->clear();
    mediakit::RecordInfo record;
    record.vhost = mediakit::kDefaultVhost;
    record.app = "live";
    record.stream = "cam";
    record.start_time = 1700000000;
    // 10.5 has an exact binary form, so it survives the way from float to double and can be
    // compared exactly below.
    record.time_len = 10.5f;
    // Above the 32-bit range, so a size narrowed on its way into JSON would show.
    record.file_size = 5000000000ULL;
    record.file_path = "/r/live/cam/a.ts";
    center.emitEvent(mediakit::kBroadcastRecordTs, static_cast<const mediakit::RecordInfo&>(record));
    mediakit::MediaTuple tuple;
    tuple.vhost = mediakit::kDefaultVhost;
    tuple.app = "rtp";
    tuple.stream = "dev_1";
    // A muxer without tracks is enough: the report needs its names and origin, not media.
    auto muxer = std::make_shared<mediakit::MultiMediaSourceMuxer>(tuple);
    center.emitEvent(mediakit::kBroadcastSendRtpStopped, static_cast<mediakit::MultiMediaSourceMuxer&>(*muxer),
                     std::string("1234"), toolkit::SockException(toolkit::Err_eof, "peer closed"));
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so the ssrc has to be sent as
    // unsigned. uint16_t and uint32_t keep the event's argument types, which plain literals would
    // change to int.
    center.emitEvent(mediakit::KBroadcastRtpServerTimeout, uint16_t(30000), std::string("dev_1"), 1, true,
                     uint32_t(4000000000U));
    // Each report is awaited on its own because the posts may arrive in another order than the
    // events were raised.
    ASSERT_TRUE(service->waitCalls("/index/hook/on_rtp_server_timeout", 1, 5000));
    ASSERT_TRUE(service->waitCalls("/index/hook/on_send_rtp_stopped", 1, 5000));
    ASSERT_TRUE(service->waitCalls("/index/hook/on_record_ts", 1, 5000));
    auto ts = service->callsTo("/index/hook/on_record_ts")[0].json;
    EXPECT_EQ(ts["file_size"].asUInt64(), 5000000000ULL);
    EXPECT_EQ(ts["start_time"].asUInt64(), 1700000000u);
    EXPECT_DOUBLE_EQ(ts["time_len"].asDouble(), 10.5);
    EXPECT_EQ(ts["file_path"].asString(), "/r/live/cam/a.ts");
    auto stopped = service->callsTo("/index/hook/on_send_rtp_stopped")[0].json;
    EXPECT_EQ(stopped["stream"].asString(), "dev_1");
    EXPECT_EQ(stopped["ssrc"].asString(), "1234");
    EXPECT_EQ(stopped["msg"].asString(), "peer closed");
    EXPECT_EQ(stopped["err"].asInt(), int(toolkit::Err_eof));
    EXPECT_TRUE(stopped.isMember("originTypeStr"));
    auto timeout = service->callsTo("/index/hook/on_rtp_server_timeout")[0].json;
    EXPECT_EQ(timeout["local_port"].asInt(), 30000);
    EXPECT_EQ(timeout["tcp_mode"].asInt(), 1);
    EXPECT_TRUE(timeout["re_use_port"].asBool());
    EXPECT_EQ(timeout["ssrc"].asUInt(), 4000000000U);

    // with hooks off none of them is sent
    setConfig({{Hook::kEnable, "0"}});
    // Cleared after the switch, so that the record holds only what is sent with hooks off.
    service->clear();
    center.emitEvent(mediakit::kBroadcastRecordTs, static_cast<const mediakit::RecordInfo&>(record));
    center.emitEvent(mediakit::KBroadcastRtpServerTimeout, uint16_t(30000), std::string("dev_1"), 1, true, uint32_t(1));
    // Posts leave in the background; the pause gives a wrongly sent one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(service->calls().empty());
    setConfig({{Hook::kEnable, "1"}});
}

// The node's own sample receivers, called with curl and then used as the hook service itself.
TEST_F(HookHost, SampleReceiversAnswerAsTheListenersRead) {
    // Starts from a null value, so an empty or unreadable answer yields null and fails the
    // comparison instead of passing as some earlier reply.
    auto post = [](const std::string& path, const std::string& options) {
        Json::Value reply;
        Json::Reader().parse(test_support::command_output("curl -s -m 10 " + options + " '" +
                                                          url("http", http->getPort(), "[::1]", path) + "'"),
                             reply);
        return reply;
    };
    const std::string json = "-H 'Content-Type: application/json' --data ";
    // on_publish insists on JSON and answers a form with -300, while on_http_access takes a form
    // or no body at all. Leaving out user_name shows that a missing parameter is named in the
    // message.
    struct Case {
        std::string path, options, reply;
    } cases[] = {
        {"index/hook/on_publish", json + "'{\"app\":\"a\"}'", R"({"code":0,"enable_hls":true,"enable_mp4":false})"},
        {"index/hook/on_play", json + "'{}'", R"({"code":0})"},
        {"index/hook/on_server_keepalive", json + "'{}'", R"({"code":0})"},
        {"index/hook/on_rtsp_realm", json + "'{}'", R"({"code":0,"realm":"media_reaml"})"},
        {"index/hook/on_rtsp_auth", json + "'{\"user_name\":\"ann\"}'",
         R"({"code":0,"encrypted":false,"passwd":"ann"})"},
        {"index/hook/on_rtsp_auth", json + "'{}'", R"({"code":-300,"msg":"缺少必要参数:\"user_name\""})"},
        {"index/hook/on_stream_none_reader", json + "'{}'", R"({"code":0,"close":true})"},
        {"index/hook/on_publish", "--data 'app=a'", R"({"code":-300,"msg":"该接口只支持json格式的请求"})"},
        {"index/hook/on_http_access", "--data 'params=a%3D1'", R"({"code":0,"err":"","path":"","second":600})"},
        {"index/hook/on_http_access", "", R"({"code":0,"err":"","path":"","second":600})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.options);
        Json::Value want;
        // Parsed values are compared, so spacing and the order of members do not matter.
        Json::Reader().parse(c.reply, want);
        EXPECT_EQ(post(c.path, c.options), want);
    }
    // a time-out report is logged, cut at 4096 bytes
    test_support::ScopedKitLog scope;
    // More than twice the 4096-byte cut, so an uncut line could not pass the limit below.
    const std::string big(10000, 'x');
    EXPECT_EQ(post("index/hook/on_rtp_server_timeout", json + "'{\"stream_id\":\"" + big + "\"}'")["code"].asInt(), 0);
    auto lines = scope.log->lines();
    auto logged = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find("\"stream_id\"") != std::string::npos; });
    // Must come before the next check, which reads through the iterator.
    ASSERT_NE(logged, lines.end());
    // The 200 extra bytes are for the line's own words around the cut body.
    EXPECT_LT(logged->size(), 4096u + 200u);

    // the receivers as the hook service: pushes get HLS, every user's password is its own name
    hookUrls([](const std::string& event) { return url("http", http->getPort(), "127.0.0.1", "index/hook/" + event); });
    auto source = publish("[::1]", "live/sample");
    ASSERT_TRUE(online("live", "sample"));
    EXPECT_TRUE(
        test_support::wait_until([] { return std::filesystem::exists(root + "/live/sample/hls.m3u8"); }, 15000));
    const auto rtsp_at = [](const std::string& user) {
        return "rtsp://" + user + "@[::1]:" + std::to_string(rtsp->getPort()) + "/live/sample";
    };
    // For user "ann" the receiver answers the password "ann", so "ann:ann" matches and "ann:bob"
    // does not.
    EXPECT_EQ(probe(rtsp_at("ann:ann")), 0);
    EXPECT_NE(probe(rtsp_at("ann:bob")), 0);
}

// A push whose reply switches MP4 recording on: every finished file is reported with its members.
TEST_F(HookHost, FinishedMp4FilesAreReported) {
    service->setScript([](const HookService::Call& call) {
        if (call.path != "/index/hook/on_publish") return HookService::allow();
        // Two-second files let the first one finish soon, while the push goes on. The save path
        // keeps recordings under root, which is removed when the suite ends.
        return HookService::allow("\"enable_mp4\":true,\"mp4_max_second\":2,\"mp4_save_path\":\"" + root + "\"");
    });
    // This URL is not in hookUrls, so the test sets it here and empties it at the end.
    setConfig({{Hook::kOnRecordMp4, service->url("/index/hook/on_record_mp4")}});
    auto source = publish("[::1]", "live/mp4rec");
    ASSERT_TRUE(online("live", "mp4rec"));
    ASSERT_TRUE(service->waitCalls("/index/hook/on_record_mp4", 1, 20000));
    // The first file is already reported, so the push can end before that file is examined.
    source.reset();
    auto file = service->callsTo("/index/hook/on_record_mp4")[0].json;
    EXPECT_EQ(file["app"].asString(), "live");
    EXPECT_EQ(file["stream"].asString(), "mp4rec");
    EXPECT_EQ(file["vhost"].asString(), mediakit::kDefaultVhost);
    // Cuts need not fall exactly on the two seconds asked for, so the check asks for more than
    // one.
    EXPECT_GT(file["time_len"].asDouble(), 1.0);
    const std::string path = file["file_path"].asString();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // Equal sizes show that the report was made after the last byte was written, and the probe
    // below that the file can be read as a whole.
    EXPECT_EQ(file["file_size"].asUInt64(), std::filesystem::file_size(path));
    EXPECT_EQ(probe(path), 0);
    setConfig({{Hook::kOnRecordMp4, ""}});
}

// on_stream_not_found_ffmpeg pulls the sample source (pointed at the host's own RTSP) into the asked
// name over the host's RTMP, within hook.timeoutSec less half a second, a second at least.
TEST_F(HookHost, FFmpegNotFoundReceiverPullsTheSampleUnderTheAskedName) {
    // curl's own limit of 20 s lies above the longest pull limit used here, so the receiver's
    // answer and not curl ends each call.
    auto call = [](const std::string& host, const std::string& query) {
        Json::Value reply;
        Json::Reader().parse(test_support::command_output("curl -s -m 20 '" +
                                                          url("http", http->getPort(), host,
                                                              "index/hook/on_stream_not_found_ffmpeg?" + query) +
                                                          "'"),
                             reply);
        return reply;
    };
    auto origin = publish("127.0.0.1", "live/origin");
    ASSERT_TRUE(online("live", "origin"));
    // The receiver builds its target from rtmp.port, which has to name the port the system chose
    // for this run.
    setConfig({{"rtmp.port", std::to_string(rtmp->getPort())},
               {"api.sampleHlsUrl", url("rtsp", rtsp->getPort(), "127.0.0.1", "live/origin")}});
    const std::string names = "vhost=__defaultVhost__&app=live&stream=copy";
    // A remote caller needs the secret: -300 when it is missing, -100 when it is wrong. The local
    // caller does without it but still needs valid names: "a%3Fb" decodes to "a?b" and "v%26x%3D1"
    // to "v&x=1", either of which would change the target URL. An empty msg means that the text is
    // not compared.
    struct Refused {
        std::string host, query;
        int code;
        std::string msg;
    } refused[] = {
        {"[::1]", names, -300, "缺少必要参数:\"secret\""},
        {"[::1]", names + "&secret=wrong", -100, ""},
        {"127.0.0.1", "vhost=__defaultVhost__&app=live", -300, "缺少必要参数:\"vhost\",\"app\",\"stream\""},
        {"127.0.0.1", "vhost=__defaultVhost__&app=live&stream=a%3Fb", -300, ""},
        {"127.0.0.1", "vhost=v%26x%3D1&app=live&stream=copy", -300, ""},
        {"127.0.0.1", "vhost=__defaultVhost__&app=..&stream=copy", -300, ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.host + " " + c.query);
        auto reply = call(c.host, c.query);
        EXPECT_EQ(reply["code"].asInt(), c.code) << reply.toStyledString();
        if (!c.msg.empty()) {
            EXPECT_EQ(reply["msg"].asString(), c.msg);
        }
    }
    // A refused call must leave no entry behind and start no ffmpeg.
    EXPECT_EQ(ffmpegSourceRegistry().size(), 0u);

    // Gives the pull 14.5 s, enough for ffmpeg to start, read the origin and push; the suite's 3 s
    // would leave 2.5 s.
    setConfig({{Hook::kTimeoutSec, "15"}});
    auto reply = call("[::1]", names + "&secret=test-secret");
    ASSERT_EQ(reply["code"].asInt(), 0) << reply.toStyledString();
    // The registry key is the MD5 of this exact text, so the host, the port and the vhost query
    // must match what the receiver builds.
    const std::string dst = url("rtmp", rtmp->getPort(), "127.0.0.1", "live/copy?vhost=__defaultVhost__");
    EXPECT_EQ(reply["data"]["key"].asString(), mediakit::md5Hex(dst));
    EXPECT_TRUE(online("live", "copy"));
    // Removes the running pull, which the final check for an empty registry depends on.
    ffmpegSourceRegistry().erase(mediakit::md5Hex(dst));

    // a source that never answers: -1 after the pull's time limit
    uint16_t silent_port = 0;
    // The socket listens but nobody accepts. The system still completes the connection, so ffmpeg
    // waits for an RTSP reply that does not come, instead of failing at once as on a closed port.
    const int silent = test_support::bound_socket(SOCK_STREAM, &silent_port);
    ASSERT_EQ(listen(silent, 8), 0);
    setConfig({{"api.sampleHlsUrl", url("rtsp", silent_port, "127.0.0.1", "none")}});
    struct Limit {
        const char* timeout_sec;
        // The shortest time the call may take: 3 s less half a second is 2.5 s. For 1 and 0 the
        // subtraction gives 0.5 and -0.5, both raised to one second.
        int least_ms;
    } limits[] = {{"3", 2500}, {"1", 1000}, {"0", 1000}};
    for (const auto& c : limits) {
        SCOPED_TRACE(c.timeout_sec);
        setConfig({{Hook::kTimeoutSec, c.timeout_sec}});
        const auto start = std::chrono::steady_clock::now();
        auto failed = call("127.0.0.1", "vhost=__defaultVhost__&app=live&stream=never");
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(failed["code"].asInt(), -1) << failed.toStyledString();
        EXPECT_GE(ms, c.least_ms);
    }
    // Kept open until the last case is over, or the later pulls would be turned away early.
    close(silent);
    setConfig({{Hook::kTimeoutSec, "3"}});
    // Timed-out pulls remove their own entries; nothing here erases them.
    EXPECT_EQ(ffmpegSourceRegistry().size(), 0u);
}

// on_stream_not_found pulls the sample RTSP source (the host's own) into the asked name through a
// pull proxy, once a key; HLS only when the player asked for it.
TEST_F(HookHost, NotFoundReceiverPullsTheSampleThroughAProxy) {
    auto call = [](const std::string& query) {
        Json::Value reply;
        Json::Reader().parse(test_support::command_output(
                                 "curl -s -m 20 '" +
                                 url("http", http->getPort(), "127.0.0.1", "index/hook/on_stream_not_found?" + query) +
                                 "'"),
                             reply);
        return reply;
    };
    auto origin = publish("127.0.0.1", "live/nf_origin");
    ASSERT_TRUE(online("live", "nf_origin"));
    // HLS is switched on for the whole host, so the RTSP case, which expects no playlist, shows
    // that the receiver turns it off for its own proxy.
    setConfig({{"api.sampleRtspUrl", url("rtsp", rtsp->getPort(), "127.0.0.1", "live/nf_origin")},
               {"protocol.enable_hls", "1"}});
    const std::string vhost = "vhost=__defaultVhost__&app=live";
    EXPECT_EQ(call(vhost + "&stream=x")["msg"].asString(),
              "缺少必要参数:\"vhost\",\"app\",\"stream\", \"schema\"");
    // "a%26b" decodes to "a&b", a name that is refused before a proxy is made.
    EXPECT_EQ(call(vhost + "&stream=a%26b&schema=rtsp")["code"].asInt(), -300);

    struct Case {
        std::string stream, schema;
        bool hls;
    } cases[] = {{"nf_rtsp", "rtsp", false}, {"nf_hls", "hls", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.schema);
        auto reply = call(vhost + "&stream=" + c.stream + "&schema=" + c.schema);
        ASSERT_EQ(reply["code"].asInt(), 0) << reply.toStyledString();
        // The key is the vhost, app and stream joined by slashes, so the same asked name leads
        // back to the same proxy.
        EXPECT_EQ(reply["data"]["key"].asString(), "__defaultVhost__/live/" + c.stream);
        EXPECT_TRUE(online("live", c.stream));
        // Counted once the first proxy runs, so the second request can be shown to add none.
        const size_t proxies = pullProxyRegistry().size();
        // asked again while it runs: the same key, nothing new
        EXPECT_EQ(call(vhost + "&stream=" + c.stream + "&schema=" + c.schema)["data"]["key"],
                  reply["data"]["key"]);
        EXPECT_EQ(pullProxyRegistry().size(), proxies);
        // The wait's own result is compared: the HLS case ends when the playlist appears, while
        // the RTSP case uses the full 8 s to show that none does.
        EXPECT_EQ(test_support::wait_until(
                      [&] { return std::filesystem::exists(root + "/live/" + c.stream + "/hls.m3u8"); }, 8000),
                  c.hls);
    }
    // a sample that cannot be played answers -1
    setConfig({{"api.sampleRtspUrl", "rtsp://127.0.0.1:1/none"}});
    EXPECT_EQ(call(vhost + "&stream=nf_dead&schema=rtsp")["code"].asInt(), -1);
    // The proxies made above would otherwise go on running into the later tests.
    pullProxyRegistry().clear();
    setConfig({{"protocol.enable_hls", "0"}});
}

// An edge: a player's missing stream is pulled from the origins of cluster.origin_url in turn (here
// the host itself, whose stream lives under app "o" + the asked app), each with its share of
// cluster.timeout_sec; when all fail the player is closed.
TEST_F(HookHost, AnEdgePullsMissingStreamsFromItsOriginsInTurn) {
    auto origin = publish("127.0.0.1", "oedge/cam");
    ASSERT_TRUE(online("oedge", "cam"));
    test_support::ScopedKitLog scope;
    const std::string dead = "rtmp://127.0.0.1:1/%s/%s";
    // Asking for app "edge" gives "oedge", so the pull finds the existing stream and not the
    // missing one it was started for. [::1] makes the host ask on_play about the pull, and that
    // call carries the marker checked below.
    const std::string live = "rtmp://[::1]:" + std::to_string(rtmp->getPort()) + "/o%s/%s";
    setConfig({{Cluster::kOriginUrl, dead + " ; " + live}, {Cluster::kTimeoutSec, "15"}});
    // A process-wide position that other pulls may have moved; 0 makes the dead origin the first
    // one tried.
    originStartIndex = 0;
    EXPECT_EQ(probe(url("http", http->getPort(), "[::1]", "edge/cam.live.flv?token=1")), 0);
    // The origin that worked is remembered, so the next missing stream starts there and not at the
    // dead one.
    EXPECT_EQ(originStartIndex.load(), 1);
    // Two origins share 15 s, so each gets 7.5 s. The player's token is passed on behind the edge
    // marker.
    EXPECT_EQ(scope.log->count("pull stream from origin, failed_cnt: 0, timeout_sec: 7.5, url: rtmp://127.0.0.1:1/edge/cam"
                               "?edge=1&vhost=__defaultVhost__&token=1"),
              1u);
    EXPECT_EQ(scope.log->count("pull stream from origin, failed_cnt: 1"), 1u);
    // the origin was asked with the edge marker; the missing-stream hook never
    bool marked = false;
    for (const auto& call : service->callsTo("/index/hook/on_play")) {
        marked |= call.json["app"].asString() == "oedge" && call.json["params"].asString().rfind("edge=1&", 0) == 0;
    }
    EXPECT_TRUE(marked);
    EXPECT_TRUE(service->callsTo("/index/hook/on_stream_not_found").empty());
    // Drops the running pull of edge/cam, so that it does not outlast the test.
    pullProxyRegistry().clear();

    // every origin dead: one final warning, and the player closed before the kit's own wait ends
    setConfig({{Cluster::kOriginUrl, dead + ";rtsp://127.0.0.1:1/%s/%s"}, {"general.maxStreamWaitMS", "15000"}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(probe(url("http", http->getPort(), "[::1]", "edge/none.live.flv")), 0);
    // Below the 15 s the kit itself would wait, so the close comes from the failed pull.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // the origin the pull started at (now the second) is tried first, the first one last
    EXPECT_EQ(scope.log->count("pull stream from origin final failed: rtmp://127.0.0.1:1/edge/none?edge=1"), 1u);
    setConfig({{Cluster::kOriginUrl, ""}});
}

TEST_F(HookHost, InstallationReportsTheStartAndKeepsAliveUntilTeardown) {
    // The suite has already installed the hooks; each case has to begin with its own installation.
    teardownWebHook();
    test_support::ScopedKitLog scope;
    setConfig({{Hook::kOnServerStarted, service->url("/index/hook/on_server_started")},
               {Hook::kOnServerKeepalive, service->url("/index/hook/on_server_keepalive")},
               {Hook::kAliveInterval, "0.3"}});
    // The first case installs with the published default params to bring out the warning, the
    // second with the suite's own. The log scope spans both cases, so the single warning expected
    // at the end also shows that the second stays quiet.
    struct Case {
        const char* enable;
        bool reports;
        std::string admin_params;
    } cases[] = {{"1", true, std::string("secret=") + kDefaultApiSecret}, {"0", false, "secret=test-secret"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enable);
        service->clear();
        setConfig({{Hook::kEnable, c.enable}, {Hook::kAdminParams, c.admin_params}});
        installWebHook();
        // switched on after installation: no report, no keep-alive
        setConfig({{Hook::kEnable, "1"}});
        if (c.reports) {
            // Two calls prove a repeating timer, where one could be a single report at the start.
            ASSERT_TRUE(service->waitCalls("/index/hook/on_server_keepalive", 2, 5000));
            auto started = service->callsTo("/index/hook/on_server_started");
            ASSERT_EQ(started.size(), 1u);
            EXPECT_EQ(started[0].json[Hook::kAliveInterval].asString(), "0.3");
            auto alive = service->callsTo("/index/hook/on_server_keepalive")[0].json;
            EXPECT_TRUE(alive["data"].isMember("MediaSource"));
            // The host's own RTSP, RTMP and HTTP servers make at least three.
            EXPECT_TRUE(alive["data"]["TcpServer"].asUInt() >= 3u);
        } else {
            // More than two intervals of 0.3 s, so a keep-alive timer running by mistake would be
            // seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            EXPECT_TRUE(service->callsTo("/index/hook/on_server_started").empty());
            EXPECT_TRUE(service->callsTo("/index/hook/on_server_keepalive").empty());
        }
        teardownWebHook();
        // Lets a keep-alive already on its way arrive before the count is taken; the 800 ms that
        // follow would hold two more if the timer still ran.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const size_t after_teardown = service->callsTo("/index/hook/on_server_keepalive").size();
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(service->callsTo("/index/hook/on_server_keepalive").size(), after_teardown);
        // removed: a push asks nobody
        service->clear();
        // hook.enable is "1" at this point, so the missing question is due to the removed
        // listeners and not to the switch.
        auto source = publish("[::1]", "live/untouched");
        EXPECT_TRUE(online("live", "untouched"));
        EXPECT_TRUE(service->callsTo("/index/hook/on_publish").empty());
    }
    // the published administrator's params are named in a warning at installation; a new secret
    // is never logged
    EXPECT_EQ(scope.log->count("hook.admin_params holds the published default"), 1u);
    // The secret is changed and then changed back, which gives the log two reload lines for
    // api.secret, both masked.
    setConfig({{"api.secret", "rotated-secret"}, {Hook::kAdminParams, "secret=rotated-secret"}});
    setConfig({{"api.secret", "test-secret"}, {Hook::kAdminParams, "secret=test-secret"}});
    EXPECT_GE(scope.log->count("reload config:api.secret=***"), 2u);
    EXPECT_EQ(scope.log->count("rotated-secret"), 0u);
    setConfig({{Hook::kOnServerStarted, ""}, {Hook::kOnServerKeepalive, ""}, {Hook::kEnable, "1"}});
    // Leaves the hooks installed, as later tests and the suite's teardown expect.
    installWebHook();
}

}  // namespace
