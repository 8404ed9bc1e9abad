// The servers' questions to their listeners: RTSP realm and authentication with ffprobe (Basic and
// Digest), HTTP file access with curl, and the bound on every wait for an answer.
#include "test_server.h"

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "mediakit/Rtsp/RtspAuth.h"
#include "mediakit/Server/Parser.h"
#include "mediakit/Server/ServerConfig.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

using namespace mediakit;
using namespace mediakit::test;

namespace {

using RealmInvoker = std::function<void(const std::string &)>;
using AuthInvoker = std::function<void(bool, const std::string &)>;
using AccessInvoker = std::function<void(const std::string &, const std::string &, int)>;

// Its address is the tag that listeners are registered under, so leaving the scope unregisters
// them, also when an ASSERT returns early.
struct Listener {
    ~Listener() { toolkit::NoticeCenter::Instance().delListener(this); }
};

// ffprobe's exit status for an RTSP URL.
int probe(const std::string &url) {
    return test_support::run_command("ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv '" +
                                     url + "' >/dev/null 2>&1");
}

// One set of servers and one looping publisher serve the whole suite, so the tests share the
// stream live/cam. The ini settings are process-wide and are put back after each test.
class ServerAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        servers = new TestServers();
        auto file = sampleFile("h264", "aac", 4);
        publisher = new test_support::ChildProcess(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", file, "-c",
             "copy", "-f", "flv", servers->rtmpUrl("live/cam")},
            ::testing::TempDir());
        // The stream is pushed over RTMP but played over RTSP, so the wait is for the RTSP source
        // to exist; a probe sent earlier could fail for lack of a stream instead of for its
        // credentials.
        ASSERT_TRUE(test_support::wait_until(
            [] { return MediaSource::find("rtsp", kDefaultVhost, "live", "cam") != nullptr; }, 15000));
    }
    static void TearDownTestSuite() {
        delete publisher;
        delete servers;
    }
    void TearDown() override {
        toolkit::mINI::Instance().set(General::kPlayTimeoutMS, "10000");
        toolkit::mINI::Instance().set(Rtsp::kAuthBasic, "0");
    }
    std::string rtspUrl(const std::string &userinfo) {
        return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(servers->rtspPort()) + "/live/cam";
    }

    static TestServers *servers;
    static test_support::ChildProcess *publisher;
};
TestServers *ServerAuth::servers = nullptr;
test_support::ChildProcess *ServerAuth::publisher = nullptr;

TEST_F(ServerAuth, RtspPlayersAuthenticateUnderTheRealmTheListenerNames) {
    // Each row sets what the listeners answer and what the player sends. encrypted_answer makes
    // the listener return a hash instead of the password, and auth_listener false leaves the
    // password question with no listener at all.
    struct Case {
        const char *name;
        const char *realm;  // nullptr: the realm listener never answers
        bool basic;
        bool encrypted_answer;
        bool auth_listener;
        const char *userinfo;
        bool plays;
    } cases[] = {
        {"no realm", "", false, false, true, "", true},
        {"digest right", "cams", false, false, true, "u:pw@", true},
        {"digest stored as md5", "cams", false, true, true, "u:pw@", true},
        {"digest wrong", "cams", false, false, true, "u:bad@", false},
        {"digest no credentials", "cams", false, false, true, "", false},
        {"basic right", "cams", true, false, true, "u:pw@", true},
        {"basic stored as md5", "cams", true, true, true, "u:pw@", true},
        {"basic wrong", "cams", true, false, true, "u:bad@", false},
        {"nobody knows a password", "cams", false, false, false, "u:pw@", false},
        {"realm never given", nullptr, false, false, true, "u:pw@", false},
    };
    // The short timeout lets the row whose realm is never given end well inside the 8 seconds
    // checked below.
    toolkit::mINI::Instance().set(General::kPlayTimeoutMS, "1000");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        toolkit::mINI::Instance().set(Rtsp::kAuthBasic, c.basic ? "1" : "0");
        Listener tag;
        std::mutex mutex;
        std::vector<bool> must_no_encrypt;
        std::vector<std::string> users;
        // The null realm has to be mapped first, since a std::string cannot be built from a null
        // pointer. The detached thread then takes its own copies of this string and of the
        // invoker, because it may outlive the callback.
        const std::string realm = c.realm ? c.realm : "";
        toolkit::NoticeCenter::Instance().addListener(
            &tag, kBroadcastOnGetRtspRealm,
            [&](const MediaInfo &info, const RealmInvoker &invoker, toolkit::SockInfo &) {
                EXPECT_EQ(info.app, "live");
                // answered from another thread, after the event returned
                if (c.realm) std::thread([invoker, realm] { invoker(realm); }).detach();
            });
        if (c.auth_listener) {
            toolkit::NoticeCenter::Instance().addListener(
                &tag, kBroadcastOnRtspAuth,
                [&](const MediaInfo &, const std::string &realm_given, const std::string &user, const bool &no_encrypt,
                    const AuthInvoker &invoker, toolkit::SockInfo &) {
                    // The listener runs outside the test's thread, so what it records is guarded
                    // by the mutex that the checks after the probe take as well.
                    std::lock_guard<std::mutex> lock(mutex);
                    must_no_encrypt.push_back(no_encrypt);
                    users.push_back(user);
                    EXPECT_EQ(realm_given, "cams");
                    if (c.encrypted_answer) {
                        // This is the first hash of Digest authentication, md5 of "u:cams:pw"
                        // here, so a listener can answer without keeping the plain password. The
                        // Basic row with a stored hash must play too, although there the client
                        // sends the password itself.
                        invoker(true, md5Hex(user + ":" + realm_given + ":pw"));
                    } else {
                        invoker(false, "pw");
                    }
                });
        }
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(probe(rtspUrl(c.userinfo)) == 0, c.plays);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        std::lock_guard<std::mutex> lock(mutex);
        // The flag passed to the listener must be true for Basic and false for Digest, whichever
        // form the listener then answers in.
        for (bool flag : must_no_encrypt) EXPECT_EQ(flag, c.basic);
        for (auto &user : users) EXPECT_EQ(user, "u");
        // Without this check, a player let in without the listener being asked would pass, because
        // the two loops above accept empty vectors.
        if (c.plays && *c.userinfo) {
            EXPECT_FALSE(users.empty());
        }
    }
}

TEST(RtspAuthorization, HeadersParseOrAreRefused) {
    RtspCredentials cred;
    ASSERT_TRUE(parseRtspAuthorization("Basic dTpwdw==", cred));
    EXPECT_TRUE(cred.basic);
    EXPECT_EQ(cred.user, "u");
    EXPECT_EQ(cred.password, "pw");
    // The same cred object is reused, so parsing a Digest header must also clear the basic flag
    // left by the header before it.
    ASSERT_TRUE(parseRtspAuthorization(
        "Digest username=\"u\", realm=\"r\", nonce=\"n1\", uri=\"rtsp://h/a/b\", response=\"ABC\"", cred));
    EXPECT_FALSE(cred.basic);
    EXPECT_EQ(cred.nonce, "n1");
    EXPECT_EQ(cred.uri, "rtsp://h/a/b");
    // Among the refused headers are a Basic value that is the accepted one without its padding, a
    // Digest with only a username, and one whose unclosed quote swallows the next field.
    for (const char *bad : {"", "Bearer x", "Basic", "Basic !!!!", "Basic dTpwdw", "Basic OnB3",
                            "Digest username=\"u\"", "Digest username=\"u, nonce=\"n\"", "Digest =,=,="}) {
        EXPECT_FALSE(parseRtspAuthorization(bad, cred)) << bad;
    }
    // RFC 2617's example, with qop
    RtspCredentials rfc;
    // With qop set, the expected response also depends on nc and cnonce, so all of these fields
    // must be filled in. The false argument marks the password as plain text, and the second check
    // shows that its case matters.
    rfc.user = "Mufasa";
    rfc.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    rfc.uri = "/dir/index.html";
    rfc.qop = "auth";
    rfc.nc = "00000001";
    rfc.cnonce = "0a4f113b";
    rfc.response = "6629fae49393a05397450978507c4ef1";
    EXPECT_TRUE(checkRtspCredentials(rfc, "testrealm@host.com", "GET", false, "Circle Of Life"));
    EXPECT_FALSE(checkRtspCredentials(rfc, "testrealm@host.com", "GET", false, "circle of life"));
    EXPECT_FALSE(checkRtspCredentials(rfc, "testrealm@host.com", "GET", false, ""));
}

// The servers are a plain member here, so each test gets new ones and no grant carries over
// between tests. The files lie both inside and outside /docs/ to show how far a directory grant
// reaches.
class HttpAccess : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(servers.httpRoot() + "/docs");
        std::ofstream(servers.httpRoot() + "/docs/a.txt") << "file a";
        std::ofstream(servers.httpRoot() + "/docs/b.txt") << "file b";
        std::ofstream(servers.httpRoot() + "/top.txt") << "top";
    }
    void TearDown() override { toolkit::mINI::Instance().set(General::kPlayTimeoutMS, "10000"); }
    // Status codes of each URL, fetched over one connection.
    std::string fetch(const std::vector<std::string> &paths) {
        // curl writes a status and a space after each transfer, so two served files give "200 200
        // " with the trailing space.
        std::string cmd = "curl -s -w '%{http_code} '";
        // The leading slash is cut off before the path goes to httpUrl, so paths must not be
        // empty. Each URL needs its own -o, as curl pairs them one to one.
        for (auto &p : paths) cmd += " -o /dev/null '" + servers.httpUrl(p.substr(1)) + "'";
        return test_support::command_output(cmd);
    }
    TestServers servers;
};

TEST_F(HttpAccess, FilesAreServedOnceGrantedAndGrantsLastTheirTime) {
    Listener tag;
    struct Ask {
        std::string path;
        bool is_dir;
    };
    std::mutex mutex;
    std::vector<Ask> asks;
    // Atomic because the test changes it between fetches while the listener reads it from the
    // server's side.
    std::atomic<int> mode{0};  // 0 grant /docs/ for 60 s, 1 grant without storing, 2 refuse, 3 never answer
    toolkit::NoticeCenter::Instance().addListener(
        &tag, kBroadcastHttpAccess,
        [&](const Parser &request, const std::string &path, const bool &is_dir, const AccessInvoker &invoker,
            toolkit::SockInfo &) {
            EXPECT_EQ(request.url(), path);
            {
                std::lock_guard<std::mutex> lock(mutex);
                asks.push_back({path, is_dir});
            }
            switch (mode.load()) {
                case 0:
                    invoker("", "/docs/", 60);
                    break;
                case 1:
                    invoker("", "", 0);
                    break;
                case 2:
                    invoker("not yours", "", 0);
                    break;
                default:
                    break;
            }
        });
    // Hands over the recorded questions and empties the list, so each step counts only those its
    // own fetch caused.
    auto asked = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = asks;
        asks.clear();
        return out;
    };
    // one question covers the directory for the rest of the connection; others still ask
    EXPECT_EQ(fetch({"/docs/a.txt", "/docs/b.txt", "/top.txt"}), "200 200 200 ");
    auto got = asked();
    // Three files but two questions: a.txt brings the grant for /docs/, b.txt falls under it, and
    // top.txt lies outside.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, "/docs/a.txt");
    EXPECT_FALSE(got[0].is_dir);
    EXPECT_EQ(got[1].path, "/top.txt");

    // Each fetch is a new curl run on a new connection, so the 60-second grant from before does
    // not apply. With nothing stored, even the same file asks twice.
    mode = 1;
    EXPECT_EQ(fetch({"/docs/a.txt", "/docs/a.txt"}), "200 200 ");
    EXPECT_EQ(asked().size(), 2u);

    // A refusal is not remembered either: both requests ask, and the second one is reported as a
    // directory.
    mode = 2;
    EXPECT_EQ(fetch({"/docs/a.txt", "/docs/"}), "403 403 ");
    got = asked();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].is_dir);

    // Silence must end as a refusal once the 500 ms are over, and the 3-second bound leaves room
    // for curl to start.
    toolkit::mINI::Instance().set(General::kPlayTimeoutMS, "500");
    mode = 3;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch({"/top.txt"}), "403 ");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(HttpAccess, APlayCheckNobodyAnswersRefusesInTimeAndALateAnswerIsDropped) {
    Listener tag;
    std::mutex mutex;
    std::vector<std::function<void(const std::string &)>> held;
    toolkit::NoticeCenter::Instance().addListener(
        &tag, kBroadcastMediaPlayed,
        [&](const MediaInfo &, const std::function<void(const std::string &)> &invoker, toolkit::SockInfo &) {
            std::lock_guard<std::mutex> lock(mutex);
            // Keeping the invoker without calling it leaves the request waiting until the timeout
            // decides. The refused play gives 401, where refused file access gives 403.
            held.push_back(invoker);
        });
    toolkit::mINI::Instance().set(General::kPlayTimeoutMS, "500");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch({"/live/none.live.flv"}), "401 ");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(held.size(), 1u);
    // curl has already exited, so this answer arrives for a finished request. No check follows:
    // the test passes if the call does no harm.
    held[0]("");  // too late: nothing happens
}

}  // namespace
