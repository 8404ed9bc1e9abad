// The HTTP API's frame and argument rules, driven through dispatchApiRequest with hand-made requests.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "media/WebApi/ApiArgs.h"
#include "media/WebApi/WebApi.h"
#include "mediakit/Server/ServerConfig.h"
#include "mediakit/Rtc/WebRtc.h"
#include "support/node/fake_peer.h"
#include "support/node/kit_log.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

namespace {

using mediakit::Parser;
using mediakit::StrCaseMap;

using test_support::FakePeer;

// Runs requests built in memory through the HTTP API and checks the replies, the argument parsing
// and the access rule. request() fills a Parser, and dispatch() hands it over with an invoker from
// capture(), which stores the reply in a ReplyBox that dispatch() waits on. The fixture installs
// the API and its test routes once for the suite. Settings are shared by the whole process and
// each change is followed by the reload event, so a secret or debug switch set in one test stays
// for the next. The last test puts fake sessions behind the WebRTC routes.
struct Reply {
    int calls = 0;
    int status = 0;
    StrCaseMap headers;
    std::string body;
    Json::Value json() const {
        Json::Value v;
        Json::Reader().parse(body, v);
        return v;
    }
};

// Collects what a reply function is given, from any thread.
struct ReplyBox {
    std::mutex mutex;
    std::condition_variable cond;
    Reply reply;
    // Waits up to five seconds for the first reply. The predicate is checked before sleeping, so a
    // reply that came earlier is not missed. On a timeout it returns with calls still 0, which
    // fails the test's checks instead of hanging the run. The copy is made under the lock.
    Reply wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_for(lock, std::chrono::seconds(5), [this] { return reply.calls > 0; });
        return reply;
    }
};

// The invoker shares ownership of the box, so a reply that arrives after the caller stopped
// waiting still has somewhere to go.
mediakit::HttpResponseInvokerImp capture(const std::shared_ptr<ReplyBox>& box) {
    return mediakit::HttpResponseInvokerImp(
        [box](int status, const StrCaseMap& headers, const mediakit::HttpBody::Ptr& body) {
            std::string text;
            // Reads the body in pieces until it yields nothing more; a reply without a body leaves
            // the text empty. This happens before the lock is taken, so a waiting thread is not
            // held up by the reading.
            while (body) {
                auto piece = body->readData(65536);
                if (!piece || piece->size() == 0) break;
                text.append(piece->data(), piece->size());
            }
            // The count and all the fields change under one lock, so wait() cannot see a counted
            // reply with half its data. Counting the calls, not just flagging one, lets tests
            // notice a second answer to the same request.
            std::lock_guard<std::mutex> lock(box->mutex);
            ++box->reply.calls;
            box->reply.status = status;
            box->reply.headers = headers;
            box->reply.body = std::move(text);
            box->cond.notify_all();
        });
}

// Sets the parser's parts directly instead of parsing request text. url carries path and query
// together, with percent escapes left as written.
Parser request(const std::string& method, const std::string& url, StrCaseMap headers = {},
               const std::string& body = "") {
    Parser parser;
    parser.setMethod(method);
    parser.setUrl(url);
    for (auto& [name, value] : headers) parser.setHeader(name, value);
    parser.setContent(body);
    return parser;
}

// Sends a request through the frame; the reply and whether the frame took it.
Reply dispatch(const Parser& parser, const std::string& peer = "127.0.0.1", bool* consumed_out = nullptr) {
    auto box = std::make_shared<ReplyBox>();
    bool consumed = false;
    FakePeer sender(peer);
    dispatchApiRequest(parser, capture(box), consumed, sender);
    if (consumed_out) *consumed_out = consumed;
    // A request the frame did not take gets no reply, so waiting for one would cost the full five
    // seconds. The box is returned as it is, and its calls count shows whether a reply was sent
    // all the same.
    return consumed ? box->wait() : box->reply;
}

using test_support::ScopedKitLog;

class WebApiFrame : public ::testing::Test {
protected:
    // Runs once, before the first test of the fixture. The debug dump is switched off first, and
    // the test routes are added to the installed API under /index/test/, a prefix that the walk
    // over all routes later skips.
    static void SetUpTestSuite() {
        toolkit::mINI::Instance().set("api.apiDebug", "0");
        toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
        installWebApi();
        // Test routes of the kinds no operator route uses.
        addWebApiRoute("/index/test/boom", ApiAccess::kOpen,
                       SyncApiHandler<ArgsMap>([](toolkit::SockInfo&, StrCaseMap&, const MapArgs&, Json::Value&) {
                           throw std::runtime_error("boom");
                       }));
        // Fails later, on another thread, as a route's task does.
        addWebApiRoute("/index/test/late", ApiAccess::kOpen,
                       AsyncApiHandler<ArgsMap>([](toolkit::SockInfo&, StrCaseMap&, const MapArgs&, Json::Value&,
                                                   const mediakit::HttpResponseInvokerImp& invoker) {
                           // By the time this task runs, the handler has returned and the frame
                           // can no longer catch its exceptions. answerOnThrow takes that part
                           // over and turns the throw into a reply through the invoker, which the
                           // task holds by value.
                           toolkit::EventPollerPool::Instance().getPoller()->async([invoker] {
                               answerOnThrow(invoker, [] { throw ApiRetException("gone meanwhile", kApiNotFound); });
                           });
                       }));
        addWebApiRoute(
            "/index/test/json", ApiAccess::kOpen,
            SyncApiHandler<Json::Value>([](toolkit::SockInfo&, StrCaseMap&, const HttpAllArgs<Json::Value>& args,
                                           Json::Value& val) { val["app"] = args.get("app"); }));
        addWebApiRoute("/index/test/echo", ApiAccess::kOpen,
                       AsyncApiHandler<ArgsMap>([](toolkit::SockInfo&, StrCaseMap& headers, const MapArgs& args,
                                                   Json::Value& val, const mediakit::HttpResponseInvokerImp& invoker) {
                           val["text"] = args.get("text");
                           // The size argument sets the length of msg, which lets a test build a
                           // reply of an exact number of bytes.
                           val["msg"] = std::string(args["size"].as<size_t>(), 'x');
                           // An asynchronous handler sends its own reply; the frame does not do so
                           // when it returns.
                           replyApiJson(val, headers, invoker);
                       }));
    }
    // Stores the secret for the whole process and emits the reload event, as each settings change
    // in these tests does. The value stays until another test sets it.
    static void setSecret(const std::string& secret) {
        toolkit::mINI::Instance().set("api.secret", secret);
        toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    }
};

TEST_F(WebApiFrame, RouteLookupIsExactAndIgnoresTheQuery) {
    struct Case {
        std::string url;
        // True when the frame takes the path. Letter case and a trailing slash count, a query does
        // not: "/index/api/getApiList?x=1" is taken, "/index/api/getApiList/" is left alone.
        // "/index/" is a route of its own, "/index" is not.
        bool consumed;
    } cases[] = {
        {"/index/api/getApiList", true},   {"/index/api/getApiList?x=1", true}, {"/index/", true},
        {"/index/api/getApiList/", false}, {"/INDEX/api/getApiList", false},    {"/index", false},
    };
    for (const auto& c : cases) {
        bool consumed = false;
        Reply reply = dispatch(request("GET", c.url), "127.0.0.1", &consumed);
        EXPECT_EQ(consumed, c.consumed) << c.url;
        // A path that was not taken must also go unanswered, so that another listener can still
        // reply to it.
        EXPECT_EQ(reply.calls, c.consumed ? 1 : 0) << c.url;
    }
    auto listed = dispatch(request("GET", "/index/")).json()["data"];
    ASSERT_TRUE(listed.isArray());
    EXPECT_EQ(listed[0].asString(), "/index/");
    // Strictly ascending order proves two things at once: the list is sorted and no route appears
    // twice.
    for (Json::ArrayIndex i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1].asString(), listed[i].asString());
}

TEST_F(WebApiFrame, ThrowBecomesStyledErrorEnvelope) {
    Reply reply = dispatch(request("GET", "/index/test/boom"));
    EXPECT_EQ(reply.calls, 1);
    // Errors keep HTTP status 200; the failure is told by the code member of the JSON body.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(reply.body, "{\n\t\"code\" : -400,\n\t\"msg\" : \"boom\"\n}\n");
    // The task's exception gives the same envelope from another thread. One call in total shows
    // that the frame did not send a reply of its own when the handler returned.
    reply = dispatch(request("GET", "/index/test/late"));
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.body, "{\n\t\"code\" : -500,\n\t\"msg\" : \"gone meanwhile\"\n}\n");
    // Non-ASCII text is written as lower-case \u escapes.
    setSecret("right");
    reply = dispatch(request("GET", "/index/api/getApiList?secret=wrong"), "10.0.0.9");
    // 错误 is U+9519 and U+8BEF. The raw body is searched, because json() would turn the escapes
    // back into characters.
    EXPECT_NE(reply.body.find("secret\\u9519\\u8bef"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.json()["code"].asInt(), -100);
}

TEST_F(WebApiFrame, JsonRoutesNeedTheJsonContentType) {
    // The header only has to contain "application/json" somewhere, so "text/plain;
    // x=application/json" is accepted while "text/json" is refused with -300. A number is read as
    // text: 5 gives "5".
    struct Case {
        std::string type, body;
        int code;
        std::string app;
    } cases[] = {
        {"text/json", R"({"app":"a"})", -300, ""},
        {"", R"({"app":"a"})", -300, ""},
        {"text/plain; x=application/json", R"({"app":"a"})", 0, "a"},
        {"application/json", "", 0, "q"},         // empty body: the query answers
        {"application/json", "[1,2]", -400, ""},  // an array body fails at the first lookup
        {"application/json", R"({"app":5, /* comment */ "x":1})", 0, "5"},
    };
    for (const auto& c : cases) {
        StrCaseMap headers;
        // An empty type stands for a request with no Content-Type header at all, not for one with
        // an empty value.
        if (!c.type.empty()) headers["Content-Type"] = c.type;
        // Each request also carries app=q in its query. An answer of "a" or "5" therefore shows
        // the body winning over the query, and "q" shows the query filling in for an empty body.
        auto json = dispatch(request("POST", "/index/test/json?app=q", headers, c.body)).json();
        EXPECT_EQ(json["code"].asInt(), c.code) << c.type << " " << c.body;
        if (c.code == 0) {
            EXPECT_EQ(json["app"].asString(), c.app) << c.body;
        }
    }
    auto json = dispatch(request("POST", "/index/test/json", {{"Content-Type", "text/json"}})).json();
    EXPECT_EQ(json["msg"].asString(), "该接口只支持json格式的请求");
}

TEST_F(WebApiFrame, ArgumentMapFromBodyAndQuery) {
    ScopedKitLog kit;
    // A name in both places takes the query's value: app=b in the body and app=a in the query give
    // "a". In form values + stays +, %41 becomes A and the incomplete %4 stays as it is; blanks
    // and line ends around names and values are trimmed. JSON scalars become text, 0.1 with 17
    // digits. Names in the query are not percent-decoded, so %61pp does not answer to app.
    struct Case {
        std::string type, body, query;
        std::vector<std::pair<std::string, std::string>> expect;  // "" value: absent
    } cases[] = {
        {"application/x-www-form-urlencoded",
         "app=b&v=1+2&p=%41%4",
         "app=a",
         {{"app", "a"}, {"v", "1+2"}, {"p", "A%4"}}},
        {"application/x-www-form-urlencoded", " n = x \r\n&flag", "", {{"n", "x"}, {"flag", ""}}},
        {"application/json",
         R"({"app":"b","n":12,"t":true,"z":null,"r":0.1})",
         "",
         {{"app", "b"}, {"n", "12"}, {"t", "true"}, {"z", ""}, {"r", "0.10000000000000001"}}},
        {"application/json", R"({"a":{"b":1},"c":"x"})", "", {{"c", ""}}},
        {"multipart/form-data; boundary=x", "app=b", "k=v", {{"app", ""}, {"k", "v"}}},
        {"", "", "%61pp=1&Secret=s", {{"%61pp", "1"}, {"app", ""}, {"secret", "s"}}},
    };
    for (const auto& c : cases) {
        StrCaseMap headers;
        if (!c.type.empty()) headers["Content-Type"] = c.type;
        const auto parser = request("POST", "/x" + (c.query.empty() ? "" : "?" + c.query), headers, c.body);
        const ArgsMap args = getAllArgs(parser);
        for (const auto& [name, value] : c.expect) {
            auto it = args.find(name);
            // An absent name and an empty value both compare as "". That is how the table can say
            // that c is not delivered once the nested member a has been met, and that a multipart
            // body gives no app.
            EXPECT_EQ(it == args.end() ? "" : it->second, value) << c.body << " " << name;
        }
    }
    // The two bodies that could not be used must each leave a line in the log. At least one is
    // asked for, not an exact count.
    EXPECT_GE(kit.log->count("invalid Content-Type:multipart/form-data"), 1u);
    EXPECT_GE(kit.log->count("member a is not a scalar"), 1u);
}

TEST_F(WebApiFrame, HolderLooksUpArgsThenQueryThenHeadersAndCopiesOwnTheirData) {
    ArgsMap map{{"a", "from-map"}};
    // Both parser and holder live on the heap so that the test can destroy them before it reads
    // from the copies. b stands in the query and in the headers, which shows the order between
    // those two.
    auto parser = std::make_unique<Parser>(request("GET", "/x?a=q&b=from-query", {{"b", "h"}, {"c", "from-header"}}));
    auto holder = std::make_unique<MapArgs>(*parser, map);
    EXPECT_EQ(holder->get("A"), "from-map");
    EXPECT_EQ(holder->get("b"), "from-query");
    EXPECT_EQ(holder->get("C"), "from-header");
    EXPECT_EQ(holder->get("d"), "");
    const MapArgs copy(*holder);
    // A copy of a copy is checked as well, since it must own its data and not refer to the first
    // copy or the holder.
    const MapArgs copy_of_copy(copy);
    // The holder goes first, while the parser and map it was built from still exist. After these
    // three lines the copies can only answer from data of their own.
    holder.reset();
    parser.reset();
    map.clear();
    EXPECT_EQ(copy.get("a"), "from-map");
    EXPECT_EQ(copy_of_copy.get("c"), "from-header");
}

TEST_F(WebApiFrame, AccessRule) {
    setSecret("s3cret");
    struct Case {
        std::string peer, url;
        StrCaseMap headers;
        std::string body;
        int code;
    } cases[] = {
        {"127.0.0.1", "/index/api/getServerConfig?secret=wrong", {}, "", 0},
        {"::1", "/index/api/getServerConfig", {}, "", -300},
        {"10.1.1.1", "/index/api/getServerConfig", {}, "", -300},
        {"10.1.1.1", "/index/api/getServerConfig?secret=wrong", {}, "", -100},
        {"10.1.1.1", "/index/api/getServerConfig?secret=s3cre", {}, "", -100},
        {"10.1.1.1", "/index/api/getServerConfig?Secret=s3cret", {}, "", 0},
        {"10.1.1.1", "/index/api/getServerConfig", {{"secret", "s3cret"}}, "", 0},
        {"10.1.1.1",
         "/index/api/getServerConfig",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         "secret=s3cret",
         0},
        {"10.1.1.1", "/index/api/getServerConfig", {{"Content-Type", "application/json"}}, R"({"secret":"s3cret"})", 0},
        {"10.1.1.1", "/index/api/getThreadsLoad", {}, "", 0},  // no access rule
    };
    for (const auto& c : cases) {
        auto json = dispatch(request("POST", c.url, c.headers, c.body), c.peer).json();
        EXPECT_EQ(json["code"].asInt(), c.code) << c.peer << " " << c.url << " " << c.body;
        if (c.code == -300) {
            EXPECT_EQ(json["msg"].asString(), "缺少必要参数:\"secret\"");
        } else if (c.code == -100) {
            EXPECT_EQ(json["msg"].asString(), "secret错误");
        }
    }
    // An empty configured secret lets no remote caller in.
    setSecret("");
    EXPECT_EQ(dispatch(request("GET", "/index/api/getApiList?secret=x"), "10.1.1.1").json()["code"].asInt(), -100);
    EXPECT_EQ(dispatch(request("GET", "/index/api/getApiList"), "10.1.1.1").json()["code"].asInt(), -300);
    // Puts a usable secret back, because the setting outlives this test.
    setSecret("s3cret");
}

// The access rule comes first on every guarded route and on no other; the required arguments come
// next, so a caller with the secret learns a route's whole list.
TEST_F(WebApiFrame, EveryRouteChecksItsAccessRuleThenItsRequiredArguments) {
    setSecret("s3cret");
    // The complete list of routes that answer without a secret. A route that is newly left open
    // fails the test until it is named here.
    const std::set<std::string> open = {
        "/index/api/getThreadsLoad",
        "/index/api/getWorkThreadsLoad",
        "/index/api/webrtc",
        "/index/api/whip",
        "/index/api/whep",
        "/index/api/delete_webrtc",
        "/index/hook/on_publish",
        "/index/hook/on_play",
        "/index/hook/on_flow_report",
        "/index/hook/on_rtsp_realm",
        "/index/hook/on_rtsp_auth",
        "/index/hook/on_stream_changed",
        "/index/hook/on_record_mp4",
        "/index/hook/on_shell_login",
        "/index/hook/on_stream_none_reader",
        "/index/hook/on_send_rtp_stopped",
        "/index/hook/on_http_access",
        "/index/hook/on_server_started",
        "/index/hook/on_server_keepalive",
        "/index/hook/on_rtp_server_timeout",
    };
    const std::string no_secret = "缺少必要参数:\"secret\"";
    size_t guarded = 0;
    // Walks the live route table, so a newly added route is covered without being listed in the
    // test, apart from the count at the end.
    for (const auto& [path, handler] : webApiRoutes()) {
        if (path.rfind("/index/test/", 0) == 0) continue;
        const auto anonymous = dispatch(request("GET", path), "10.1.1.1").json();
        if (open.count(path)) {
            // An open route may still fail for other reasons, such as missing arguments, so only
            // the missing-secret message is ruled out.
            EXPECT_NE(anonymous["msg"].asString(), no_secret) << path;
        } else {
            ++guarded;
            EXPECT_EQ(anonymous["code"].asInt(), -300) << path;
            EXPECT_EQ(anonymous["msg"].asString(), no_secret) << path;
        }
        // With the secret and nothing required, the handler would really run, so those routes are
        // checked only up to the access rule.
        if (!hasRequiredArgs(path)) continue;
        // An empty JSON object with the JSON content type passes the check on JSON routes too,
        // which leaves the required arguments as the only thing to refuse. The message has to be
        // compared because -300 also stands for a missing secret.
        const auto with_secret = dispatch(
            request("POST", path + "?secret=s3cret", {{"Content-Type", "application/json"}}, "{}"), "10.1.1.1");
        EXPECT_EQ(with_secret.json()["code"].asInt(), -300) << path;
        EXPECT_EQ(with_secret.json()["msg"].asString(), requiredArgsMessage(path)) << path;
    }
    // Adding or removing a guarded route changes this number, so the change has to be confirmed
    // here.
    EXPECT_EQ(guarded, 45u);
}

TEST_F(WebApiFrame, RequiredArgumentMessagesNameTheWholeList) {
    // The exact text counts: some routes separate the names with a comma, others with a comma and
    // a blank, so the messages cannot share one format.
    EXPECT_EQ(requiredArgsMessage("/index/api/startRecord"), "缺少必要参数:\"type\",\"vhost\",\"app\",\"stream\"");
    EXPECT_EQ(requiredArgsMessage("/index/api/getMediaPlayerList"),
              "缺少必要参数:\"schema\", \"vhost\", \"app\", \"stream\"");
    // The message lists all the required names, even if just one is missing: startSendRtp lacks
    // only is_udp and still gets seven names. An empty value such as vhost= counts as missing.
    struct Case {
        std::string url, msg;
    } cases[] = {
        {"/index/api/isMediaOnline?schema=rtsp&app=a&stream=s", "缺少必要参数:\"schema\",\"vhost\",\"app\",\"stream\""},
        {"/index/api/isMediaOnline?schema=rtsp&vhost=&app=a&stream=s",
         "缺少必要参数:\"schema\",\"vhost\",\"app\",\"stream\""},
        {"/index/api/openRtpServer?stream_id=x", "缺少必要参数:\"port\", \"stream_id\""},
        {"/index/api/kick_session", "缺少必要参数:\"id\""},
        {"/index/api/startSendRtp?vhost=v&app=a&stream=s&ssrc=1&dst_url=h&dst_port=1",
         "缺少必要参数:\"vhost\", \"app\", \"stream\", \"ssrc\", \"dst_url\", \"dst_port\", \"is_udp\""},
    };
    for (const auto& c : cases) {
        auto json = dispatch(request("GET", c.url)).json();
        EXPECT_EQ(json["code"].asInt(), -300) << c.url;
        EXPECT_EQ(json["msg"].asString(), c.msg) << c.url;
    }
}

TEST_F(WebApiFrame, RangedNumbersAreRefusedNotCut) {
    // Empty text gives 0, and both bounds belong to the range. The values just past a bound are
    // those that a narrowing cast would hide: 65536 cut to 16 bits and 4294967296 cut to 32 bits
    // would both turn into 0. The last number does not even fit 64 bits.
    struct Case {
        std::string text;
        int64_t min, max, value;
        bool refused;
    } cases[] = {
        {"", 0, 65535, 0, false},
        {"abc", 0, 65535, 0, true},
        {"12abc", 0, 65535, 0, true},
        {"1.5", 0, 65535, 0, true},
        {"-7", -10, 10, -7, false},
        {"65535", 0, 65535, 65535, false},
        {"65536", 0, 65535, 0, true},
        {"-1", 0, 127, 0, true},
        {"128", 0, 127, 0, true},
        {"4294967295", 0, 0xFFFFFFFFLL, 0xFFFFFFFFLL, false},
        {"4294967296", 0, 0xFFFFFFFFLL, 0, true},
        {"99999999999999999999999", 0, 65535, 0, true},
    };
    for (const auto& c : cases) {
        const auto parser = request("GET", "/x?n=" + c.text);
        // The map is empty, so the holder finds n in the query.
        const ArgsMap map;
        const MapArgs args(parser, map);
        if (c.refused) {
            EXPECT_THROW(rangedArg(args, "n", c.min, c.max), InvalidArgsException) << c.text;
        } else {
            EXPECT_EQ(rangedArg(args, "n", c.min, c.max), c.value) << c.text;
        }
    }
}

TEST_F(WebApiFrame, FractionsAreRefusedUnlessWholeAndInRange) {
    // All cases use the range 0 to 10. Exponents are accepted (1e1 is 10), trailing letters are
    // not. nan needs a refusal of its own kind, because comparing it with either bound is false
    // and a simple "below or above" test would let it through.
    struct Case {
        std::string text;
        double value;
        bool refused;
    } cases[] = {
        {"", 0, false},    {"2.5", 2.5, false}, {"1e1", 10, false}, {"-0.5", 0, true}, {"abc", 0, true},
        {"1.5x", 0, true}, {"inf", 0, true},    {"nan", 0, true},   {"11", 0, true},
    };
    for (const auto& c : cases) {
        const auto parser = request("GET", "/x?n=" + c.text);
        const ArgsMap map;
        const MapArgs args(parser, map);
        if (c.refused) {
            EXPECT_THROW(rangedNumberArg(args, "n", 0, 10), InvalidArgsException) << c.text;
        } else {
            EXPECT_EQ(rangedNumberArg(args, "n", 0, 10), c.value) << c.text;
        }
    }
}

TEST_F(WebApiFrame, SwitchesTakeBooleansAndIntegers) {
    // Empty text returns the fallback, shown once for each value. In the other accepted cases the
    // fallback is the opposite of the expected value, so ignoring the text would fail. Any integer
    // but 0 means true; "yes", "on" and fractions throw.
    struct Case {
        std::string text;
        bool fallback, value, refused;
    } cases[] = {
        {"", false, false, false}, {"", true, true, false},    {"true", false, true, false},
        {"FALSE", true, false, false}, {"1", false, true, false}, {"0", true, false, false},
        {"2", false, true, false},  {"on", false, false, true}, {"yes", false, false, true},
        {"1.5", false, false, true},
    };
    for (const auto& c : cases) {
        const auto parser = request("GET", "/x?n=" + c.text);
        const ArgsMap map;
        const MapArgs args(parser, map);
        if (c.refused) {
            EXPECT_THROW(switchArg(args, "n", c.fallback), InvalidArgsException) << c.text;
        } else {
            EXPECT_EQ(switchArg(args, "n", c.fallback), c.value) << c.text;
        }
    }
    // JSON booleans
    const auto parser = request("POST", "/x", {{"Content-Type", "application/json"}}, R"({"on":true,"off":false})");
    // The JSON booleans reach switchArg as text from the argument map. The fallback of true for
    // "off" makes sure that the false comes from the body.
    const ArgsMap map = getAllArgs(parser);
    const MapArgs args(parser, map);
    EXPECT_TRUE(switchArg(args, "on"));
    EXPECT_FALSE(switchArg(args, "off", true));
}

TEST_F(WebApiFrame, ProtocolOptionFromArguments) {
    const std::string configured_mp4 = toolkit::mINI::Instance().get("protocol.mp4_save_path");
    // The options come from three places at once, the query, the headers and the map, with names
    // in mixed case. The save paths are sent through the query and the map, and neither may have
    // an effect.
    const auto parser = request("GET", "/x?ENABLE_KY=TRUE&ky_save_path=/tmp/x&hls_save_path=/tmp/x&continue_push_ms=9",
                                {{"enable_hls", "1"}, {"enable_rtsp", "yes"}});
    const ArgsMap map{{"mp4_max_second", "7200"}, {"enable_mp4", ""}, {"MP4_SAVE_PATH", "/tmp/x"}};
    const auto option = protocolOptionFromArgs(MapArgs(parser, map));
    EXPECT_TRUE(option.enable_ky);
    EXPECT_TRUE(option.enable_hls);
    // "yes" counts as false here, whereas switchArg refuses the same text.
    EXPECT_FALSE(option.enable_rtsp);
    EXPECT_FALSE(option.enable_mp4);  // empty keeps the configured value
    // where files go is never the request's
    EXPECT_EQ(option.ky_save_path, "");
    EXPECT_EQ(option.hls_save_path, toolkit::mINI::Instance().get("protocol.hls_save_path"));
    EXPECT_EQ(option.mp4_save_path, configured_mp4);
    EXPECT_EQ(option.continue_push_ms, 9u);
    EXPECT_EQ(option.mp4_max_second, 7200u);
    // The second value is 2^32, one more than 32 bits can hold; it must throw and not wrap round
    // to 0.
    for (const char* bad : {"continue_push_ms=abc", "mp4_max_second=4294967296"}) {
        EXPECT_THROW(protocolOptionFromArgs(MapArgs(request("GET", std::string("/x?") + bad), ArgsMap())),
                     InvalidArgsException)
            << bad;
    }
}

TEST_F(WebApiFrame, DebugDumpBoundariesAndMaskedSecret) {
    setSecret("dump-secret");
    toolkit::mINI::Instance().set("api.apiDebug", "TRUE");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    ScopedKitLog kit("http api debug");
    // The reply body is {"code":0,"msg":"xx...","text":""} styled: size it to the boundaries.
    const size_t frame = styledJson([] {
                             Json::Value v;
                             v["code"] = 0;
                             v["msg"] = "";
                             v["text"] = "";
                             return v;
                         }())
                             .size();
    // A reply body of 4095 bytes is dumped as text; from 4096 on only its size is logged.
    struct Case {
        size_t body_size;
        std::string expect;
    } cases[] = {
        {4095, "# response:\r\n{"},
        {4096, "# response size:4096\r\n"},
    };
    for (const auto& c : cases) {
        kit.log->clear();
        Reply reply = dispatch(
            request("POST", "/index/test/echo?size=" + std::to_string(c.body_size - frame) + "&secret=dump-secret",
                    {{"Content-Type", "text/plain"}}, std::string(5000, 'b')));
        const auto entries = kit.log->lines();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(reply.body.size(), c.body_size);
        EXPECT_NE(entries[0].find(c.expect), std::string::npos) << entries[0].substr(0, 200);
        // The request body has 5000 bytes, of which the dump shows the first 4096. The line end
        // searched for right after them proves the cut.
        EXPECT_NE(entries[0].find("# content:\r\n" + std::string(4096, 'b') + "\r\n"), std::string::npos);
        // The secret must not appear anywhere in the entry, and the next check makes sure that it
        // was masked and not just dropped along with the query.
        EXPECT_EQ(entries[0].find("dump-secret"), std::string::npos);
        EXPECT_NE(entries[0].find("secret=***"), std::string::npos);
    }
    // An error reply is dumped too; an empty body is logged by its size.
    kit.log->clear();
    dispatch(request("GET", "/index/test/boom"));
    mediakit::HttpResponseInvokerImp empty([](int, const StrCaseMap&, const mediakit::HttpBody::Ptr&) {});
    // dumpApiExchange returns an invoker wrapped around the given one, and calling that directly
    // sends an empty reply without needing a route for it.
    dumpApiExchange(request("GET", "/index/x"), empty)(200, StrCaseMap(), std::string());
    auto entries = kit.log->lines();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("\"boom\""), std::string::npos);
    EXPECT_NE(entries[1].find("# response size:0\r\n"), std::string::npos);
    // "yes" switches the dump off.
    toolkit::mINI::Instance().set("api.apiDebug", "yes");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    kit.log->clear();
    dispatch(request("GET", "/index/test/boom"));
    EXPECT_TRUE(kit.log->lines().empty());
}

TEST_F(WebApiFrame, BodyNestedTooDeepIsAnsweredWithTheDumpOn) {
    toolkit::mINI::Instance().set("api.apiDebug", "1");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    ScopedKitLog kit("http api debug");
    // 5005 bytes with 5000 arrays opened and none closed, so the body is not valid JSON as well as
    // very deep.
    const std::string deep = "{\"a\":" + std::string(5000, '[');
    for (const std::string route : {"/index/test/json", "/index/test/echo"}) {
        kit.log->clear();
        Reply reply = dispatch(request("POST", route + "?app=q", {{"Content-Type", "application/json"}}, deep));
        EXPECT_EQ(reply.calls, 1) << route;
        // Code 0 shows that the request was carried out without the body's arguments. The dump is
        // on, so the body also goes through the logging side, which must add exactly one entry.
        EXPECT_EQ(reply.json()["code"].asInt(), 0) << route;
        EXPECT_EQ(kit.log->lines().size(), 1u) << route;
    }
    toolkit::mINI::Instance().set("api.apiDebug", "0");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
}

TEST_F(WebApiFrame, InstallWarnsWhileTheSecretIsThePublishedDefault) {
    for (const bool published : {true, false}) {
        setSecret(published ? kDefaultApiSecret : "own-secret");
        // The API is already installed by the fixture, so it is torn down first to make the
        // install run again with the new secret. The log capture starts between the two and sees
        // only what the install writes. The loop ends with the API installed.
        teardownWebApi();
        ScopedKitLog kit;
        installWebApi();
        EXPECT_EQ(kit.log->count("api.secret is the published default"), published ? 1u : 0u) << published;
    }
}

TEST_F(WebApiFrame, TeardownStopsConsumingAndRouteTableStays) {
    const size_t routes = webApiRoutes().size();
    teardownWebApi();
    // The second call checks that tearing down twice does no harm.
    teardownWebApi();
    bool consumed = false;
    FakePeer sender("127.0.0.1");
    const Parser parser = request("GET", "/index/api/getApiList");
    const auto invoker = capture(std::make_shared<ReplyBox>());
    // Emits the broadcast itself instead of using dispatch(), which calls the frame directly and
    // would not show whether the listener is still subscribed. With no listener, consumed keeps
    // its false.
    toolkit::NoticeCenter::Instance().emitEvent(mediakit::kBroadcastHttpRequest, parser, invoker, consumed,
                                                static_cast<toolkit::SockInfo&>(sender));
    EXPECT_FALSE(consumed);
    EXPECT_EQ(webApiRoutes().size(), routes);
    // Only the listener has to come back, as the route table was never emptied. This also leaves
    // the API answering for the tests that follow.
    addHttpListener();
    toolkit::NoticeCenter::Instance().emitEvent(mediakit::kBroadcastHttpRequest, parser, invoker, consumed,
                                                static_cast<toolkit::SockInfo&>(sender));
    EXPECT_TRUE(consumed);
}

}  // namespace

namespace {

class FakeRtcSession : public mediakit::WebRtcInterface {
public:
    // Echoes the offer, so a test can tell from the answer that the request body arrived
    // unchanged.
    std::string getAnswerSdp(const std::string& offer) override { return "answer to " + offer; }
    const std::string& getIdentifier() const override { return _id; }
    const std::string& deleteRandStr() const override { return _token; }

private:
    std::string _id = "rtc-1";
    std::string _token = "tok";
};

class FakeTransport : public mediakit::WebRtcTransportImp {
public:
    const std::string& getIdentifier() const override { return _id; }
    const std::string& deleteRandStr() const override { return _token; }
    // Records the reason instead of closing anything; shutdown_reason stays empty for as long as
    // no caller has shut the session down.
    void safeShutdown(const toolkit::SockException& ex) override { shutdown_reason = ex.what(); }
    std::string shutdown_reason;

private:
    std::string _id = "rtc-1";
    std::string _token = "tok";
};

TEST_F(WebApiFrame, WebRtcSignalling) {
    std::string seen_url;
    auto fake = [&seen_url](toolkit::SockInfo&, const mediakit::WebRtcArgs& args, const mediakit::onCreateWebRtc& cb) {
        seen_url = args["url"];
        // The session lives on the stack, so the callback has to take what it needs from it before
        // it returns.
        FakeRtcSession session;
        cb(session);
    };
    mediakit::WebRtcPluginManager::Instance().registerPlugin("fake", fake);
    // These routes answer a remote caller without a secret. The checks show one after another: a
    // missing type, an empty offer, an unknown type, missing app or stream, then no media to
    // serve. A host argument containing a slash is refused before any URL is built from it.
    struct Case {
        std::string url, body;
        int code;
        std::string msg;  // a part of it
    } cases[] = {
        {"/index/api/webrtc", "v=0", -300, "缺少必要参数:\"type\""},
        {"/index/api/webrtc?type=fake", "", -400,
         "Assertion failed: (!offer.empty(), http body(webrtc offer sdp) is empty), function "},
        {"/index/api/webrtc?type=nope&app=a&stream=s", "v=0", -400, "the type can not supported"},
        {"/index/api/webrtc?type=play&app=a", "v=0", -300, "缺少必要参数:\"app\", \"stream\""},
        {"/index/api/webrtc?type=push&app=a&stream=s", "v=0", -400, mediakit::kNoWebRtcMedia},
        {"/index/api/whip?app=a", "v=0", -300, "缺少必要参数:\"app\", \"stream\""},
        {"/index/api/whep?app=a&stream=s&host=evil/x", "v=0", -300, "invalid host"},
    };
    for (const auto& c : cases) {
        auto reply = dispatch(request("POST", c.url, {{"Host", "h:1"}}, c.body), "10.0.0.1");
        EXPECT_EQ(reply.status, 200) << c.url;
        EXPECT_EQ(reply.json()["code"].asInt(), c.code) << c.url << " " << reply.body;
        EXPECT_NE(reply.json()["msg"].asString().find(c.msg), std::string::npos) << c.url << " " << reply.body;
    }
    auto answer = dispatch(request("POST", "/index/api/webrtc?type=fake&app=a&stream=s&x=1", {{"Host", "h:1"}}, "v=0"));
    EXPECT_EQ(answer.json()["code"].asInt(), 0);
    EXPECT_EQ(answer.json()["sdp"].asString(), "answer to v=0");
    EXPECT_EQ(answer.json()["id"].asString(), "rtc-1");
    EXPECT_EQ(answer.json()["type"].asString(), "answer");
    EXPECT_EQ(answer.headers["Access-Control-Allow-Origin"], "*");
    // The URL given to the plugin is made from the Host header, app and stream, followed by the
    // original query, including the unknown x=1, and a session entry.
    EXPECT_EQ(seen_url, "rtc://h:1/a/s?type=fake&app=a&stream=s&x=1&session=fake");

    // WHIP with a working plugin: 201, the answer as the body and the delete location.
    mediakit::WebRtcPluginManager::Instance().registerPlugin("push", fake);
    auto whip = dispatch(request("POST", "/index/api/whip?app=a&stream=s", {{"Host", "node:8080"}}, "v=0"));
    EXPECT_EQ(whip.status, 201);
    EXPECT_EQ(whip.body, "answer to v=0");
    EXPECT_EQ(whip.headers["Content-Type"], "application/sdp");
    // The location carries the id and token of the fake session, the same pair that the delete
    // requests below send.
    EXPECT_EQ(whip.headers["Location"], "http://node:8080/index/api/delete_webrtc?id=rtc-1&token=tok");
    // WHEP does not use the push plugin, so it still finds no media. A bracketed IPv6 host is
    // accepted, and the failure is a plain-text 406 here, where the webrtc route reports it as
    // JSON with status 200.
    auto refused = dispatch(request("POST", "/index/api/whep?app=a&stream=s", {{"Host", "[::1]:80"}}, "v=0"));
    EXPECT_EQ(refused.status, 406);
    EXPECT_EQ(refused.body, mediakit::kNoWebRtcMedia);
    EXPECT_EQ(refused.headers["Content-Type"], "text/plain");

    // Deleting a session: the method, the id, the token.
    auto transport = std::make_shared<FakeTransport>();
    mediakit::WebRtcTransportManager::Instance().addItem("rtc-1", transport);
    // The id and token are both right, so the method alone causes the refusal. It comes as a JSON
    // error, while the id and token failures below use HTTP status codes.
    auto by_get = dispatch(request("GET", "/index/api/delete_webrtc?id=rtc-1&token=tok"));
    EXPECT_EQ(by_get.json()["code"].asInt(), -400);
    EXPECT_NE(by_get.json()["msg"].asString().find("http method is not DELETE: GET"), std::string::npos);
    EXPECT_EQ(dispatch(request("DELETE", "/index/api/delete_webrtc?id=rtc-2&token=tok")).status, 404);
    // The wrong token starts with the right one, so a comparison of the beginning only would let
    // it pass.
    auto wrong = dispatch(request("DELETE", "/index/api/delete_webrtc?id=rtc-1&token=tok2"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "token incorrect");
    // Checked before the valid request: none of the three refused attempts may have reached the
    // transport.
    EXPECT_EQ(transport->shutdown_reason, "");
    auto deleted = dispatch(request("DELETE", "/index/api/delete_webrtc?id=rtc-1&token=tok"));
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, "");
    EXPECT_EQ(transport->shutdown_reason, "deleted by http api");
}

}  // namespace
