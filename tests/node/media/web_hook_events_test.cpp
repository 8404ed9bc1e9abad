// The installed hooks steering the engine: a test host with the kit's servers and installWebHook,
// a stand-in hook service, and ffmpeg, ffprobe and curl as peers over [::1] (not local, so the
// authorising hooks are asked) and 127.0.0.1 (local, so they are not).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "media/WebHook/WebHook.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "mediakit/Rtsp/RtspSession.h"
#include "support/child_process.h"
#include "support/node/hook_service.h"
#include "support/wait.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace {

using test_support::HookService;

void setConfig(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) toolkit::mINI::Instance().set(key, value);
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
}

std::string sampleFile() {
    static const std::string path = [] {
        auto file = (std::filesystem::temp_directory_path() / ("hook-sample-" + std::to_string(getpid()) + ".ts")).string();
        test_support::run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine "
                                  "-t 4 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac '" + file + "'");
        return file;
    }();
    return path;
}

class HookHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mediakit::installOutputs();
        root = (std::filesystem::temp_directory_path() / ("hook-host-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(root);
        for (auto& server : {&rtsp, &rtmp, &http}) *server = std::make_shared<toolkit::TcpServer>();
        rtsp->start<mediakit::RtspSession>(0, "::");
        rtmp->start<mediakit::RtmpSession>(0, "::");
        http->start<mediakit::HttpSession>(0, "::");
        service = new HookService();
        setConfig({{"http.rootPath", root}, {"protocol.hls_save_path", root}, {Hook::kEnable, "1"},
                   {Hook::kRetry, "0"}, {Hook::kTimeoutSec, "3"}, {"api.secret", "test-secret"},
                   {Hook::kAdminParams, "secret=test-secret"}, {"general.streamNoneReaderDelayMS", "1000"}});
        for (const auto& event : {"on_publish", "on_play", "on_rtsp_realm", "on_rtsp_auth", "on_stream_changed",
                                  "on_stream_not_found", "on_stream_none_reader", "on_http_access"}) {
            setConfig({{std::string("hook.") + event, service->url(std::string("/index/hook/") + event)}});
        }
        installWebHook();
    }
    static void TearDownTestSuite() {
        teardownWebHook();
        delete service;
        http.reset();
        rtmp.reset();
        rtsp.reset();
        std::filesystem::remove_all(root);
    }
    void SetUp() override {
        service->clear();
        service->setScript(nullptr);
    }

    static std::string url(const char* schema, uint16_t port, const std::string& host, const std::string& path) {
        return std::string(schema) + "://" + host + ":" + std::to_string(port) + "/" + path;
    }
    // An ffmpeg pushing the sample over RTMP until dropped.
    static std::unique_ptr<test_support::ChildProcess> publish(const std::string& host, const std::string& path) {
        return std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop",
                                     "-1", "-i", sampleFile(), "-c", "copy", "-f", "flv",
                                     url("rtmp", rtmp->getPort(), host, path)},
            ::testing::TempDir());
    }
    static bool online(const std::string& app, const std::string& stream, int wait_ms = 10000) {
        return test_support::wait_until(
            [&] { return mediakit::MediaSource::find("rtmp", mediakit::kDefaultVhost, app, stream) != nullptr; }, wait_ms);
    }
    static int probe(const std::string& target) {
        return test_support::run_command("ffprobe -v error -rw_timeout 8000000 -show_entries stream=codec_name -of csv '" +
                                         target + "' >/dev/null 2>&1");
    }

    static std::string root;
    static toolkit::TcpServer::Ptr rtsp, rtmp, http;
    static HookService* service;
};
std::string HookHost::root;
toolkit::TcpServer::Ptr HookHost::rtsp, HookHost::rtmp, HookHost::http;
HookService* HookHost::service = nullptr;

TEST_F(HookHost, PublishIsAdmittedWithTheReplyOptionsOrRefused) {
    service->setScript([](const HookService::Call& call) {
        if (call.path != "/index/hook/on_publish") return HookService::allow();
        return call.json["stream"].asString() == "refused" ? HookService::deny()
                                                           : HookService::allow("\"enable_hls\":true,\"list\":[1]");
    });
    auto admitted = publish("[::1]", "live/admitted");
    ASSERT_TRUE(online("live", "admitted"));
    auto calls = service->callsTo("/index/hook/on_publish");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].json["ip"].asString(), "::1");
    EXPECT_EQ(calls[0].json["originTypeStr"].asString(), "rtmp_push");
    EXPECT_EQ(calls[0].json["app"].asString(), "live");
    // the reply's enable_hls made a playlist
    EXPECT_TRUE(test_support::wait_until(
        [] { return std::filesystem::exists(root + "/live/admitted/hls.m3u8"); }, 15000));
    // the stream-changed hook saw it register, with the source object
    ASSERT_TRUE(service->waitCalls("/index/hook/on_stream_changed", 1, 5000));
    auto changed = service->callsTo("/index/hook/on_stream_changed")[0].json;
    EXPECT_TRUE(changed["regist"].asBool());
    EXPECT_TRUE(changed.isMember("tracks"));
    EXPECT_TRUE(changed.isMember("originTypeStr"));

    auto refused = publish("[::1]", "live/refused");
    EXPECT_EQ(refused->wait_exit(10000) != 0, true);
    EXPECT_FALSE(online("live", "refused", 500));

    // local and administrator's pushes ask nobody
    service->clear();
    auto local = publish("127.0.0.1", "live/local");
    auto admin = publish("[::1]", "live/admin?secret=test-secret");
    EXPECT_TRUE(online("live", "local"));
    EXPECT_TRUE(online("live", "admin"));
    EXPECT_TRUE(service->callsTo("/index/hook/on_publish").empty());

    admitted.reset();
    ASSERT_TRUE(test_support::wait_until([] { return !online("live", "admitted", 0); }, 10000));
    ASSERT_TRUE(test_support::wait_until(
        [] {
            for (auto& call : service->callsTo("/index/hook/on_stream_changed")) {
                if (!call.json["regist"].asBool() && call.json["stream"].asString() == "admitted") return true;
            }
            return false;
        },
        5000));
    for (auto& call : service->callsTo("/index/hook/on_stream_changed")) {
        if (call.json["regist"].asBool()) continue;
        // schema, vhost, app, stream, regist and the server id
        EXPECT_EQ(call.json.size(), 6u);
    }
}

TEST_F(HookHost, PlayersAreAdmittedOrRefusedAndRtspLoginsChecked) {
    auto source = publish("127.0.0.1", "live/play");
    ASSERT_TRUE(online("live", "play"));
    service->setScript([](const HookService::Call& call) {
        const auto& body = call.json;
        if (call.path == "/index/hook/on_play") {
            return body["params"].asString() == "deny=1" ? HookService::deny() : HookService::allow();
        }
        if (call.path == "/index/hook/on_rtsp_realm") {
            return body["params"].asString() == "realm=broken" ? HookService::Answer{500, "", 0}
                                                               : HookService::allow("\"realm\":\"cams\"");
        }
        if (call.path == "/index/hook/on_rtsp_auth") return HookService::allow("\"encrypted\":false,\"passwd\":\"pw\"");
        return HookService::allow();
    });
    const auto flv = url("http", http->getPort(), "[::1]", "live/play.live.flv");
    EXPECT_EQ(probe(flv), 0);
    EXPECT_NE(probe(flv + "?deny=1"), 0);
    ASSERT_EQ(service->callsTo("/index/hook/on_play").size(), 2u);
    EXPECT_EQ(service->callsTo("/index/hook/on_play")[0].json["ip"].asString(), "::1");

    struct Case {
        const char* userinfo;
        const char* params;
        bool plays;
    } cases[] = {{"u:pw@", "", true}, {"u:bad@", "", false}, {"u:pw@", "?realm=broken", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.userinfo) + c.params);
        service->clear();
        std::string rtsp_url = "rtsp://" + std::string(c.userinfo) + "[::1]:" + std::to_string(rtsp->getPort()) +
                               "/live/play" + c.params;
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
    // a local player asks nobody
    service->clear();
    EXPECT_EQ(probe(url("rtsp", rtsp->getPort(), "127.0.0.1", "live/play")), 0);
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(HookHost, HttpAccessIsGrantedRefusedOrLocal) {
    std::filesystem::create_directories(root + "/files");
    std::ofstream(root + "/files/a.txt") << "a";
    service->setScript([](const HookService::Call& call) {
        if (call.json["params"].asString() == "deny=1") return HookService::deny();
        return HookService::allow("\"err\":\"\",\"path\":\"/files/\",\"second\":600");
    });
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
    EXPECT_EQ(status("[::1]", "files/a.txt?deny=1"), "403");
    service->clear();
    EXPECT_EQ(status("127.0.0.1", "files/a.txt"), "200");
    EXPECT_TRUE(service->calls().empty());
    // a forwarded address does not make a local peer of a remote one, nor the reverse
    setConfig({{"http.forwarded_ip_header", "X-Real-IP"}});
    EXPECT_EQ(test_support::command_output("curl -s -o /dev/null -w '%{http_code}' -H 'X-Real-IP: 127.0.0.1' '" +
                                           url("http", http->getPort(), "[::1]", "files/a.txt?deny=1") + "'"),
              "403");
    setConfig({{"http.forwarded_ip_header", ""}});
}

TEST_F(HookHost, StreamsNobodyWatchesCloseOnRequestAndMissingStreamsAskOrClose) {
    service->setScript([](const HookService::Call& call) {
        if (call.path == "/index/hook/on_stream_none_reader" || call.path == "/index/hook/on_stream_not_found") {
            return HookService::allow("\"close\":true");
        }
        return HookService::allow();
    });
    auto source = publish("127.0.0.1", "live/unwatched");
    ASSERT_TRUE(online("live", "unwatched"));
    // the last reader leaves
    EXPECT_EQ(probe(url("rtsp", rtsp->getPort(), "127.0.0.1", "live/unwatched")), 0);
    ASSERT_TRUE(service->waitCalls("/index/hook/on_stream_none_reader", 1, 10000));
    EXPECT_TRUE(test_support::wait_until([] { return !online("live", "unwatched", 0); }, 5000));

    // a missing stream: the hook says close, so the player gives up at once
    auto started = std::chrono::steady_clock::now();
    EXPECT_NE(probe(url("http", http->getPort(), "[::1]", "live/missing.live.flv")), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(service->callsTo("/index/hook/on_stream_not_found").size(), 1u);
    // an edge asking: closed with no hook
    service->clear();
    EXPECT_NE(probe(url("http", http->getPort(), "[::1]", "live/missing.live.flv?edge=1&vhost=x")), 0);
    EXPECT_TRUE(service->callsTo("/index/hook/on_stream_not_found").empty());
}

}  // namespace
