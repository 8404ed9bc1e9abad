// Hook delivery against a stand-in hook service: the request, the reply rules, retries, time
// limits, secrets kept out of the log; the origin-pattern and reply-map helpers.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "media/WebApi/ApiArgs.h"
#include "media/WebHook/OriginPull.h"
#include "media/WebHook/WebHook.h"
#include "support/node/hook_service.h"
#include "support/node/kit_log.h"
#include "support/wait.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace {

using test_support::HookService;

// Tests the hook helpers without a running engine: tables feed the pure functions their inputs,
// while the HookDelivery tests post to a HookService and wait for the handler's answer. Settings
// go through setConfig, which writes the process-wide mINI and then emits the reload event so that
// code holding configured values picks up the new ones. These values outlive a test, so the
// fixture sets its retry and time-limit settings again before each one. A handler made by collect
// stores what it gets in a Result, whose mutex lets the test thread poll while the handler writes.
void setConfig(const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values) toolkit::mINI::Instance().set(key, value);
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
}

using LogScope = test_support::ScopedKitLog;

// What a hook call's handler got.
struct Result {
    std::mutex mutex;
    // One entry for each handler call in order of arrival, so a handler called twice for one hook
    // shows as a size of 2.
    std::vector<std::pair<Json::Value, std::string>> calls;
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    // The pair is copied under the lock, so it stays valid while the handler appends; an index
    // past the end throws std::out_of_range.
    std::pair<Json::Value, std::string> at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.at(i);
    }
};

// The lambda shares ownership of the result, so a handler that runs after its test gave up waiting
// still writes to live memory.
HookResultHandler collect(const std::shared_ptr<Result>& result) {
    return [result](const Json::Value& reply, const std::string& err) {
        std::lock_guard<std::mutex> lock(result->mutex);
        result->calls.emplace_back(reply, err);
    };
}

// A reply's first line holds the status code where a request's holds the URL, so the code goes in
// through setUrl and the protocol version through setMethod.
mediakit::Parser answer(const std::string& status, const std::string& content) {
    mediakit::Parser parser;
    parser.setMethod("HTTP/1.1");
    parser.setUrl(status);
    parser.setContent(content);
    return parser;
}

TEST(HookSettings, RegisteredBeforeMainWithTheirDefaults) {
    auto& ini = toolkit::mINI::Instance();
    size_t hook_keys = 0;
    // rfind with start 0 matches at the very beginning or not at all, so the comparison adds 1 for
    // a key such as "hook.enable" and 0 for one with "hook." further in.
    ini.for_each([&](const std::string& key, const toolkit::variant&) { hook_keys += key.rfind("hook.", 0) == 0; });
    // An exact count: adding or removing a hook setting must change this number too.
    EXPECT_EQ(hook_keys, 22u);
    // The default is built from the default API secret, so the two must change together.
    EXPECT_EQ(ini.get(Hook::kAdminParams), std::string("secret=") + kDefaultApiSecret);
    // Defaults are compared as stored text: the fractional settings carry six decimals
    // ("10.000000"), the whole ones none ("1").
    const std::map<std::string, std::string> defaults = {
        {Hook::kEnable, "0"},      {Hook::kTimeoutSec, "10.000000"},    {Hook::kAliveInterval, "30.000000"},
        {Hook::kRetry, "1"},       {Hook::kRetryDelay, "3.000000"},     {Hook::kOnRecordTs, ""},
        {Cluster::kOriginUrl, ""}, {Cluster::kTimeoutSec, "15.000000"}, {Cluster::kRetryCount, "3"},
    };
    for (const auto& [key, value] : defaults) {
        // Some expected values are empty, so the key's presence is checked apart from its value.
        ASSERT_TRUE(ini.contains(key)) << key;
        EXPECT_EQ(ini.get(key), value) << key;
    }
    const std::string id = ini.get(kMediaServerId);
    EXPECT_EQ(id.size(), 16u);
    // The cast is needed because isprint is undefined for the negative values a signed char can
    // hold.
    for (char c : id) EXPECT_TRUE(isprint(static_cast<unsigned char>(c))) << id;
}

// The first failing stage decides the error: network, status, JSON, integer code, then code 0.
// Status 500 with {"code":0} is thus a status error. Failures before a valid code may be retried;
// a nonzero integer code is the service's own decision and is final. jsoncpp takes 0.0 as an
// integer, so it passes, while 2.5 does not.
TEST(HookReply, ClassificationTable) {
    struct Case {
        toolkit::SockException ex;
        std::string status, content;
        std::string err;
        bool retry;
    } cases[] = {
        {{toolkit::Err_timeout, "http request timed out"}, "", "", "[network err]:2(http request timed out)", true},
        {{}, "500", "{\"code\":0}", "[bad http status code]:500", true},
        {{}, "200", "", "[parse json failed]:", true},
        {{}, "200", "<html>", "[parse json failed]:", true},
        {{}, "200", "{\"msg\":\"x\"}", "[json code]:code not int:null", true},
        {{}, "200", "{\"code\":\"0\"}", "[json code]:code not int:\"0\"", true},
        {{}, "200", "{\"code\":2.5}", "[json code]:code not int:2.5", true},
        {{}, "200", "{\"code\":true}", "[json code]:code not int:true", true},
        {{}, "200", "[0]", "[json code]:code not int:null", true},
        {{}, "200", "{\"code\":1,\"msg\":\"拒绝\"}", "[auth failed]: code:1 msg:\"拒绝\"", false},
        {{}, "200", "{\"code\":-3}", "[auth failed]: code:-3 msg:null", false},
        {{}, "200", "{\"code\":0.0,\"realm\":\"r\"}", "", false},
        {{}, "200", "{\"code\":0}", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        int calls = 0;
        parseHookReply(c.ex, answer(c.status, c.content),
                       [&](const Json::Value& reply, const std::string& err, bool retry) {
                           ++calls;
                           // The parser's own message follows this prefix, so the test asks for
                           // the prefix and for something after it, not for an exact text.
                           if (c.err == "[parse json failed]:") {
                               EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
                               EXPECT_GT(err.size(), c.err.size());
                           } else {
                               EXPECT_EQ(err, c.err);
                           }
                           EXPECT_NE(err.back(), '\n');
                           EXPECT_EQ(retry, c.retry);
                           // The handler gets a reply or an error, not both: the reply is null
                           // exactly when an error is expected.
                           EXPECT_EQ(reply.isNull(), !c.err.empty());
                       });
        EXPECT_EQ(calls, 1);
    }
    // a handler that throws on success is told the failure in a second call
    std::vector<std::string> errs;
    // asBool on the string "yes" throws in jsoncpp. The first call comes with an empty error and
    // throws; the exception is turned into the second call's error, still without a retry.
    parseHookReply({}, answer("200", "{\"code\":0,\"close\":\"yes\"}"),
                   [&](const Json::Value& reply, const std::string& err, bool retry) {
                       errs.push_back(err);
                       EXPECT_FALSE(retry);
                       if (err.empty()) (void)reply["close"].asBool();
                   });
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[1].rfind("[do hook invoker failed]:", 0), 0u) << errs[1];
}

// getPullUrl takes a pattern with exactly two %s, for app and stream, and %% for a percent sign.
// It appends "?edge=1&vhost=...&" and then the player's own params, so with "token=1" the URL ends
// in "&token=1". The suffix starts with "?" even when the pattern already has a query.
TEST(OriginPull, PatternsAndPullUrls) {
    // Cutting at ";" gives four pieces; blanks, tabs and line ends are trimmed, and the two pieces
    // left empty are dropped.
    EXPECT_EQ(splitOriginUrls(" rtmp://a/%s/%s ;;\t\r\nrtsp://b:554/%s/%s\n; "),
              (std::vector<std::string>{"rtmp://a/%s/%s", "rtsp://b:554/%s/%s"}));
    EXPECT_TRUE(splitOriginUrls("").empty());

    mediakit::MediaInfo info;
    info.vhost = "__defaultVhost__";
    info.app = "a";
    info.stream = "b";
    struct Case {
        // An empty url means refusal: a wrong number of %s, another conversion such as %d or %n, a
        // lone % at the end, or a name that is ".." or holds "?" or "&", which would change the
        // URL's path or query. The 2000-character stream shows that long names are not cut.
        std::string pattern, app, stream, params, url;
    } cases[] = {
        {"rtmp://o:1935/%s/%s", "a", "b", "", "rtmp://o:1935/a/b?edge=1&vhost=__defaultVhost__&"},
        {"rtsp://o/%s/%s", "live", "cam", "token=1", "rtsp://o/live/cam?edge=1&vhost=__defaultVhost__&token=1"},
        {"http://o/%s/%s.live.flv?x=100%%", "a", "b", "",
         "http://o/a/b.live.flv?x=100%?edge=1&vhost=__defaultVhost__&"},
        {"rtmp://o/%s/%s", "a", std::string(2000, 's'), "",
         "rtmp://o/a/" + std::string(2000, 's') + "?edge=1&vhost=__defaultVhost__&"},
        {"rtmp://o/%s", "a", "b", "", ""},
        {"rtmp://o/%s/%s/%s", "a", "b", "", ""},
        {"rtmp://o/%d/%s", "a", "b", "", ""},
        {"rtmp://o/%s/%n", "a", "b", "", ""},
        {"rtmp://o/%s/%s%", "a", "b", "", ""},
        {"rtmp://o/%s/%s", "a", "b?x=1", "", ""},
        {"rtmp://o/%s/%s", "..", "b", "", ""},
        {"rtmp://o/%s/%s", "a", "b&c", "", ""},
    };
    for (const auto& c : cases) {
        // Ten characters of the stream keep the trace readable in the 2000-character case.
        SCOPED_TRACE(c.pattern + " " + c.stream.substr(0, 10));
        info.app = c.app;
        info.stream = c.stream;
        info.params = c.params;
        EXPECT_EQ(getPullUrl(c.pattern, info), c.url);
    }
}

// Numbers and booleans become text and null becomes an empty value whose key is kept. Arrays and
// objects are left out, each with a log line, and the remaining members are still converted.
TEST(HookReply, JsonToMiniKeepsScalarsAsText) {
    LogScope scope;
    Json::Value reply;
    Json::Reader().parse(
        "{\"code\":0,\"enable_hls\":true,\"mp4_max_second\":12,\"ratio\":0.5,\"nothing\":null,"
        "\"list\":[1],\"obj\":{\"a\":1},\"text\":\"x\"}",
        reply);
    auto mini = jsonToMini(reply);
    EXPECT_EQ(mini.get("enable_hls"), "true");
    EXPECT_EQ(mini.get("mp4_max_second"), "12");
    EXPECT_EQ(mini.get("ratio"), "0.5");
    EXPECT_TRUE(mini.contains("nothing"));
    EXPECT_EQ(mini.get("nothing"), "");
    EXPECT_EQ(mini.get("code"), "0");
    EXPECT_EQ(mini.get("text"), "x");
    EXPECT_FALSE(mini.contains("list"));
    EXPECT_FALSE(mini.contains("obj"));
    EXPECT_EQ(scope.log->count("Json is not convertible to string, key: list, value: [1]"), 1u);
    EXPECT_EQ(scope.log->count("Json is not convertible to string, key: obj"), 1u);
    // A reply that is not an object has no members, so the result is empty instead of an error.
    EXPECT_EQ(jsonToMini(Json::Value("text")).size(), 0u);
}

class HookDelivery : public ::testing::Test {
protected:
    // Runs before each test because mINI is shared by the process. With retries off a failure
    // reaches the handler after one attempt; the 0.2 s delay counts once a test turns retries on.
    void SetUp() override { setConfig({{Hook::kRetry, "0"}, {Hook::kRetryDelay, "0.2"}, {Hook::kTimeoutSec, "5"}}); }
    HookService service;
    LogScope scope;
};

TEST_F(HookDelivery, PostsStyledJsonWithServerIdAndVhostHeader) {
    // A null vhost is left out of the body, and a null header means that X-VHOST must be absent.
    // Sent as it is, "a\r\nX: y" would begin a second header line, so that value gets no header,
    // while the hook itself is still posted.
    struct Case {
        Json::Value vhost;
        const char* header;
    } cases[] = {
        {"__defaultVhost__", "__defaultVhost__"}, {"", nullptr}, {Json::nullValue, nullptr}, {"a\r\nX: y", nullptr}};
    for (const auto& c : cases) {
        service.clear();
        auto result = std::make_shared<Result>();
        Json::Value body;
        body["app"] = "live";
        // The caller's value must give way to the configured server id, whatever the body held.
        body["mediaServerId"] = "replaced";
        if (!c.vhost.isNull()) body["vhost"] = c.vhost;
        service.setScript([](const HookService::Call&) { return HookService::allow("\"realm\":\"r1\""); });
        do_http_hook(service.url("/on_play"), body, collect(result));
        ASSERT_TRUE(test_support::wait_until([&] { return result->size() == 1; }, 5000));
        auto [reply, err] = result->at(0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(reply["realm"].asString(), "r1");
        auto calls = service.callsTo("/on_play");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].headers["Content-Type"], "application/json");
        EXPECT_EQ(calls[0].json["app"].asString(), "live");
        EXPECT_EQ(calls[0].json["mediaServerId"].asString(), toolkit::mINI::Instance().get(kMediaServerId));
        EXPECT_NE(calls[0].body.find('\n'), std::string::npos);  // styled, several lines
        if (c.header) {
            EXPECT_EQ(calls[0].headers["X-VHOST"], c.header);
        } else {
            // count tells an absent header from an empty one, which operator[] cannot.
            EXPECT_EQ(calls[0].headers.count("X-VHOST"), 0u);
        }
    }
    // "replaced" has 8 characters, so a size of 16 shows that the body's value did not reach the
    // configuration.
    EXPECT_EQ(toolkit::mINI::Instance().get(kMediaServerId).size(), 16u);
}

// hook.retry counts the tries after the first: "2" gives three posts, while "0" and "-1" give one.
// A refusal is posted once even with retries left. The handler hears of the last attempt, not of
// those in between.
TEST_F(HookDelivery, RetriesOnlyWhatMayChangeAndCallsTheHandlerOnce) {
    struct Case {
        const char* retry;
        HookService::Answer answer;
        size_t attempts;
        const char* err;
    } cases[] = {
        {"2", {500, "{}", 0}, 3, "[bad http status code]:500"},
        {"2", {200, "{\"code\":\"0\"}", 0}, 3, "[json code]:code not int:\"0\""},
        {"2", HookService::deny(), 1, "[auth failed]: code:1 msg:\"denied\""},
        {"-1", {500, "{}", 0}, 1, "[bad http status code]:500"},
        {"0", {200, "", 0}, 1, "[parse json failed]:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.retry) + " " + c.err);
        setConfig({{Hook::kRetry, c.retry}});
        service.clear();
        service.setScript([&c](const HookService::Call&) { return c.answer; });
        auto result = std::make_shared<Result>();
        auto started = std::chrono::steady_clock::now();
        do_http_hook(service.url("/hook"), Json::Value(Json::objectValue), collect(result));
        ASSERT_TRUE(test_support::wait_until([&] { return result->size() == 1; }, 5000));
        auto took = std::chrono::steady_clock::now() - started;
        // Longer than the 200 ms retry delay, so a surplus attempt or a second handler call would
        // arrive before the counts are checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(result->size(), 1u);
        EXPECT_TRUE(result->at(0).first.isNull());
        EXPECT_EQ(result->at(0).second.rfind(c.err, 0), 0u) << result->at(0).second;
        EXPECT_EQ(service.callsTo("/hook").size(), c.attempts);
        // hook.retry_delay apart
        EXPECT_GE(took, std::chrono::milliseconds(200 * (c.attempts - 1)));
    }
    // a count far above the bound is cut to ten retries
    setConfig({{Hook::kRetry, "4000000000"}, {Hook::kRetryDelay, "0"}});
    service.clear();
    service.setScript([](const HookService::Call&) { return HookService::Answer{503, "", 0}; });
    auto result = std::make_shared<Result>();
    do_http_hook(service.url("/many"), Json::Value(Json::objectValue), collect(result));
    ASSERT_TRUE(test_support::wait_until([&] { return result->size() == 1; }, 5000));
    EXPECT_EQ(service.callsTo("/many").size(), 11u);
    // Each failed attempt writes its own line, the first try and ten retries alike.
    EXPECT_EQ(scope.log->count("ms,failed[bad http status code]:503"), 11u);
}

TEST_F(HookDelivery, ASlowServiceCostsOneTimeLimitPerAttempt) {
    setConfig({{Hook::kTimeoutSec, "0.5"}, {Hook::kRetry, "1"}, {Hook::kRetryDelay, "0"}});
    service.setScript([](const HookService::Call&) { return HookService::Answer{200, "{\"code\":0}", 2000}; });
    auto result = std::make_shared<Result>();
    auto started = std::chrono::steady_clock::now();
    do_http_hook(service.url("/slow"), Json::Value(Json::objectValue), collect(result));
    ASSERT_TRUE(test_support::wait_until([&] { return result->size() == 1; }, 5000));
    auto took = std::chrono::steady_clock::now() - started;
    // Two attempts of 0.5 s with no delay between them make one second.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    // The bound lies below the service's 2000 ms delay, so waiting for the real answer would fail
    // here.
    EXPECT_LT(took, std::chrono::milliseconds(1900));
    EXPECT_EQ(result->at(0).second.rfind("[network err]:2(", 0), 0u) << result->at(0).second;
    EXPECT_TRUE(service.waitCalls("/slow", 2, 3000));
}

TEST_F(HookDelivery, LogLinesCutALongBodyAndALongReply) {
    // a 12 KB header of a player's request and a 12 KB message from the hook service
    const std::string big(12 * 1024, 'h');
    service.setScript([&big](const HookService::Call&) {
        return HookService::Answer{200, "{\"code\":1,\"msg\":\"" + big + "\"}"};
    });
    Json::Value body;
    body["header.Cookie"] = big;
    auto result = std::make_shared<Result>();
    do_http_hook(service.url("/on_http_access"), body, collect(result), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return result->size() == 1; }, 5000));
    size_t logged = 0;
    for (const auto& line : scope.log->lines()) {
        if (line.find("/on_http_access") == std::string::npos) continue;
        ++logged;
        // the body and the reply's message, each cut to 4 KB, plus the line's own words
        EXPECT_LT(line.size(), 2 * 4096 + 512u);
        // The longer of the cut texts must survive nearly whole; 4000 leaves room within the 4096
        // for the JSON around the value.
        EXPECT_NE(line.find(std::string(4000, 'h')), std::string::npos);
    }
    EXPECT_EQ(logged, 1u);
}

TEST_F(HookDelivery, LogLinesMaskTheSecretsWhileTheServerStartedBodyKeepsThem) {
    setConfig({{"api.secret", "s3cr3t-value"}, {Hook::kAdminParams, "secret=s3cr3t-value"}});
    service.setScript([](const HookService::Call&) { return HookService::deny(); });
    Json::Value body;
    body["params"] = "secret=s3cr3t-value";
    auto result = std::make_shared<Result>();
    do_http_hook(service.url("/on_publish"), body, collect(result));
    ASSERT_TRUE(test_support::wait_until([&] { return result->size() == 1; }, 5000));
    // The line must exist, or the next check would pass merely because nothing was logged.
    EXPECT_EQ(scope.log->count("/on_publish"), 1u);
    EXPECT_EQ(scope.log->count("s3cr3t-value"), 0u);
    EXPECT_EQ(service.callsTo("/on_publish").at(0).json["params"].asString(), "secret=s3cr3t-value");

    // the server-started report: off, then on
    setConfig({{Hook::kEnable, "0"}, {Hook::kOnServerStarted, service.url("/on_server_started")}});
    // With hooks off this call must send nothing, so the second call accounts for the single
    // report expected below.
    reportServerStarted();
    setConfig({{Hook::kEnable, "1"}});
    reportServerStarted();
    ASSERT_TRUE(service.waitCalls("/on_server_started", 1, 5000));
    // Gives a wrongly sent first report time to arrive before the calls are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto calls = service.callsTo("/on_server_started");
    ASSERT_EQ(calls.size(), 1u);
    const auto& started = calls[0].json;
    EXPECT_EQ(started["api.secret"].asString(), "s3cr3t-value");
    // The literal key checks the name that goes over the wire, separately from the constant used
    // to read the setting.
    EXPECT_EQ(started["hook.timeoutSec"].asString(), toolkit::mINI::Instance().get(Hook::kTimeoutSec));
    EXPECT_EQ(started["cluster.retry_count"].asString(), "3");
    EXPECT_EQ(started.size(), toolkit::mINI::Instance().size() + 1);  // every key and mediaServerId
    EXPECT_EQ(scope.log->count("s3cr3t-value"), 0u);
    // The URL points at this test's own service, which goes away with the fixture.
    setConfig({{Hook::kEnable, "0"}, {Hook::kOnServerStarted, ""}});
}

}  // namespace
