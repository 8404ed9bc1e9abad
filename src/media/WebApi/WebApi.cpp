/*
 * Maps HTTP paths to typed handlers and turns what they produce into JSON replies. Registration
 * wraps each handler in one uniform callable and stores it in the route table. An HTTP-request
 * notice later reaches dispatchApiRequest, which finds the callable, wraps the invoker for the
 * debug dump if that is switched on, and runs it so that a thrown exception becomes an error
 * envelope. The callable parses the arguments, applies the checks and only then calls the handler.
 * Synchronous handlers are adapted to the asynchronous form, so both kinds take the same path.
 */
#include "media/WebApi/WebApi.h"

#include <memory>

#include "common/json_utils.h"
#include "media/RtpServerRegistry.h"
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/ProxyRegistry.h"
#include "mediakit/Server/ServerConfig.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"

namespace {

// Defaults of the API's settings, in the store before main runs.
const bool g_api_defaults = [] {
    auto& ini = toolkit::mINI::Instance();
    ini.setDefault("api.apiDebug", "1");
    ini.setDefault("api.secret", kDefaultApiSecret);
    ini.setDefault("api.snapRoot", "./www/snap/");
    ini.setDefault("api.defaultSnap", "./www/logo.png");
    return true;
}();

// Tag of the API's HTTP-request listeners.
const int g_web_api_tag = 0;
// Only the address matters, not the value 0: teardownWebApi must pass the same pointer that
// addHttpListener registered.
const void* webApiTag() { return &g_web_api_tag; }

// Built on the first call, so a route can be added at any point of start-up, static initialization
// included.
std::map<std::string, ApiRouteHandler>& routeTable() {
    static std::map<std::string, ApiRouteHandler> routes;
    return routes;
}

toolkit::CachedSetting<bool>& apiDebug() {
    static toolkit::CachedSetting<bool> debug("api.apiDebug");
    return debug;
}

toolkit::CachedSetting<std::string>& replyCharset() {
    static toolkit::CachedSetting<std::string> charset(mediakit::Http::kCharSet);
    return charset;
}

// One charset copy for each argument form.
template <typename Args>
std::string formCharset() {
    // A static in a function template exists once per instantiation, so ArgsMap, Json::Value and
    // std::string each have their own.
    static toolkit::CachedSetting<std::string> charset(mediakit::Http::kCharSet);
    return charset.get();
}

// Declared without a general body: an argument form needs a specialization, as the three below.
template <typename Args>
Args makeArgs(const mediakit::Parser& parser);

template <>
ArgsMap makeArgs<ArgsMap>(const mediakit::Parser& parser) {
    return getAllArgs(parser);
}

template <>
Json::Value makeArgs<Json::Value>(const mediakit::Parser& parser) {
    // A case-sensitive substring test: "application/json; charset=utf-8" passes,
    // "Application/JSON" does not. The throw leaves toApi's callable before its checks and the
    // handler run.
    if (parser["Content-Type"].find("application/json") == std::string::npos) {
        throw InvalidArgsException("该接口只支持json格式的请求");
    }
    // Starts as JSON null, which is what the handler gets when the reader built nothing.
    Json::Value root;
    std::string errs;
    // What the reader built stands even when the body does not parse whole (nothing when the reader
    // gave up on it).
    readJsonText(parser.content(), &root, &errs);
    return root;
}

template <>
std::string makeArgs<std::string>(const mediakit::Parser& parser) {
    return parser.content();
}

template <typename Args>
ApiRouteHandler toApi(const std::string& path, ApiAccess access, AsyncApiHandler<Args> handler) {
    // Looked up once at registration and captured, so a request costs only a test of the flag.
    const bool required = hasRequiredArgs(path);
    return [path, access, required, handler = std::move(handler)](const mediakit::Parser& parser,
                                                                  const mediakit::HttpResponseInvokerImp& invoker,
                                                                  toolkit::SockInfo& sender) {
        mediakit::StrCaseMap headers;
        headers["Content-Type"] = "application/json; charset=" + formCharset<Args>();
        Json::Value val;
        // Success is preset: a handler that leaves "code" alone answers 0, or whatever kApiSuccess
        // holds.
        val["code"] = kApiSuccess;
        const Args args = makeArgs<Args>(parser);
        // Parsing comes first because both checks read their values from all_args. Headers, val
        // and all_args live only for this call and go to the handler by reference, so a handler
        // that answers later must copy what it needs, as replyRegistered does.
        const HttpAllArgs<Args> all_args(parser, args);
        if (access == ApiAccess::kSecret) checkApiSecret(sender, all_args);
        if (required) checkRequiredArgs(path, all_args);
        handler(sender, headers, all_args, val, invoker);
    };
}

template <typename Args>
ApiRouteHandler toApi(const std::string& path, ApiAccess access, SyncApiHandler<Args> handler) {
    return toApi<Args>(
        path, access,
        AsyncApiHandler<Args>([handler = std::move(handler)](toolkit::SockInfo& sender, mediakit::StrCaseMap& headers,
                                                             const HttpAllArgs<Args>& all_args, Json::Value& val,
                                                             const mediakit::HttpResponseInvokerImp& invoker) {
            handler(sender, headers, all_args, val);
            // Reached only when the handler returns. If it throws, the partly filled val is
            // dropped and the error envelope is the single reply.
            replyApiJson(val, headers, invoker);
        }));
}

// emplace leaves an existing entry alone, so a second handler for the same path is dropped without
// a notice.
void addRoute(const std::string& path, ApiRouteHandler handler) { routeTable().emplace(path, std::move(handler)); }

void replaceAll(std::string* text, const std::string& needle, const std::string& with) {
    // An empty needle matches at every position, so the loop would insert text without end.
    if (needle.empty()) return;
    // The search resumes behind the inserted text, so a needle contained in its replacement cannot
    // loop: with needle "*" and "***", "a*b" becomes "a***b" and the search goes on at 1 + 3 = 4.
    for (size_t at = text->find(needle); at != std::string::npos; at = text->find(needle, at + with.size())) {
        text->replace(at, needle.size(), with);
    }
}

}  // namespace

void addWebApiRoute(const std::string& path, ApiAccess access, SyncApiHandler<ArgsMap> handler) {
    addRoute(path, toApi<ArgsMap>(path, access, std::move(handler)));
}
void addWebApiRoute(const std::string& path, ApiAccess access, AsyncApiHandler<ArgsMap> handler) {
    addRoute(path, toApi<ArgsMap>(path, access, std::move(handler)));
}
void addWebApiRoute(const std::string& path, ApiAccess access, SyncApiHandler<Json::Value> handler) {
    addRoute(path, toApi<Json::Value>(path, access, std::move(handler)));
}
void addWebApiRoute(const std::string& path, ApiAccess access, AsyncApiHandler<Json::Value> handler) {
    addRoute(path, toApi<Json::Value>(path, access, std::move(handler)));
}
void addWebApiRoute(const std::string& path, ApiAccess access, SyncApiHandler<std::string> handler) {
    addRoute(path, toApi<std::string>(path, access, std::move(handler)));
}
void addWebApiRoute(const std::string& path, ApiAccess access, AsyncApiHandler<std::string> handler) {
    addRoute(path, toApi<std::string>(path, access, std::move(handler)));
}

// A reference to the live table, not a snapshot: routes added later show through it.
const std::map<std::string, ApiRouteHandler>& webApiRoutes() { return routeTable(); }

void replyApiText(toolkit::Buffer::Ptr text, const mediakit::StrCaseMap& headers,
                  const mediakit::HttpResponseInvokerImp& invoker) {
    // The status is 200 for error envelopes too; clients tell success from failure by "code" in
    // the body.
    invoker(200, headers, std::make_shared<mediakit::HttpStringBody>(std::move(text)));
}

void replyApiJson(const Json::Value& val, const mediakit::StrCaseMap& headers,
                  const mediakit::HttpResponseInvokerImp& invoker) {
    replyApiText(styledJsonBuffer(val), headers, invoker);
}

void replyApiJson(const Json::Value& val, const mediakit::HttpResponseInvokerImp& invoker) {
    mediakit::StrCaseMap headers;
    headers["Content-Type"] = "application/json; charset=" + replyCharset().get();
    replyApiJson(val, headers, invoker);
}

// Builds a fresh value and fresh headers, so nothing a handler had already put into its own
// reaches an error reply.
void replyApiError(int code, const std::string& message, const mediakit::HttpResponseInvokerImp& invoker) {
    Json::Value val;
    val["code"] = code;
    val["msg"] = message;
    replyApiJson(val, invoker);
}

std::function<void(const toolkit::SockException& ex, const std::string& key)> replyRegistered(
    const mediakit::StrCaseMap& headers, const Json::Value& val, const mediakit::HttpResponseInvokerImp& invoker) {
    // Everything is captured by value because the callback may run after the handler's locals are
    // gone; mutable lets it edit its own copy of val.
    return [headers, out = val, invoker](const toolkit::SockException& ex, const std::string& key) mutable {
        if (ex) {
            out["code"] = kApiFailed;
            out["msg"] = ex.what();
        } else {
            // jsoncpp creates the missing "data" object on access: {"code": 0} becomes {"code": 0,
            // "data": {"key": ...}}.
            out["data"]["key"] = key;
        }
        replyApiJson(out, headers, invoker);
    };
}

// Clauses are tried in order, so the one that keeps the exception's own code stands first.
// Exceptions not derived from std::exception pass through. fn must not throw once it has replied,
// or the invoker is called a second time.
void answerOnThrow(const mediakit::HttpResponseInvokerImp& invoker, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ApiRetException& ex) {
        replyApiError(ex.code(), ex.what(), invoker);
    } catch (const std::exception& ex) {
        replyApiError(kApiException, ex.what(), invoker);
    }
}

void answerOnOwnerPoller(const mediakit::MediaSource::Ptr& source, const mediakit::StrCaseMap& headers,
                         const Json::Value& val, const mediakit::HttpResponseInvokerImp& invoker,
                         std::function<void(mediakit::MediaSource& source, Json::Value& val)> fn) {
    // The task runs after the caller may have returned, so it owns copies of all it uses; the
    // captured pointer keeps the source alive until then.
    source->getOwnerPoller()->async([source, headers, out = val, invoker, fn = std::move(fn)]() mutable {
        // The guard belongs inside the task: the one around the request handler does not cover
        // work on the poller.
        answerOnThrow(invoker, [&] {
            fn(*source, out);
            replyApiJson(out, headers, invoker);
        });
    });
}

void dispatchApiRequest(const mediakit::Parser& parser, const mediakit::HttpResponseInvokerImp& invoker, bool& consumed,
                        toolkit::SockInfo& sender) {
    const auto& routes = routeTable();
    auto it = routes.find(parser.url());
    if (it == routes.end()) {
        // Leaves consumed untouched, so the request stays open to whoever else handles it. The
        // path must match a route exactly.
        return;
    }
    consumed = true;
    // Handler and error path share this invoker, so error envelopes appear in the dump as well.
    const auto reply = apiDebug().get() ? dumpApiExchange(parser, invoker) : invoker;
    answerOnThrow(reply, [&] { it->second(parser, reply, sender); });
}

// A null response means its bytes were not collected, and the entry gives response_size instead.
// Masking runs last, over the assembled text, so it covers request and response alike.
std::string apiExchangeText(const mediakit::Parser& parser, const std::string* response, int64_t response_size) {
    constexpr size_t kMaxBody = 4096;
    std::string text = "\r\n# request:\r\n" + parser.method() + " " + parser.url();
    if (!parser.params().empty()) {
        text += "?" + mediakit::maskSecretArgs(parser.params());
    }
    text += "\r\n# header:\r\n";
    for (const auto& [name, value] : parser.getHeader()) {
        text += name + " : " + (strcasecmp(name.c_str(), "secret") == 0 ? "***" : value) + "\r\n";
    }
    // A body of 10000 bytes shows its first 4096; a shorter one is taken whole.
    std::string body = parser.content().substr(0, kMaxBody);
    text += "# content:\r\n" + body + "\r\n";
    if (response != nullptr) {
        text += "# response:\r\n" + *response + "\r\n";
    } else {
        text += "# response size:" + std::to_string(response_size) + "\r\n";
    }
    // A secret the body or the response carries (a form, JSON, the configuration listing).
    replaceAll(&text, apiSecret(), "***");
    // The secret the caller sent may differ from the configured one, so its value is replaced too.
    for (const auto& [name, value] : getAllArgs(parser)) {
        if (strcasecmp(name.c_str(), "secret") == 0) replaceAll(&text, value, "***");
    }
    return text;
}

namespace {

// Writes one dump entry; a failure to build it is logged in its place, so the reply still leaves.
void logApiExchange(const mediakit::Parser& request, const std::string* response, int64_t response_size) {
    std::string text;
    try {
        text = apiExchangeText(request, response, response_size);
    } catch (const std::exception& ex) {
        // The fallback names only method, path and reason, leaving out parameters, headers and
        // body.
        text = "\r\n# request:\r\n" + request.method() + " " + request.url() + "\r\n# not dumped: " + ex.what();
    }
    toolkit::LogContextCapture(toolkit::Logger::Instance(), toolkit::LTrace, "src/media/WebApi", "http api debug",
                               __LINE__)
        << text;
}

}  // namespace

mediakit::HttpResponseInvokerImp dumpApiExchange(const mediakit::Parser& parser,
                                                 const mediakit::HttpResponseInvokerImp& invoker) {
    // The reply may come after the caller's parser is gone, so the request is copied; copies of
    // the invoker share that one copy.
    auto request = std::make_shared<mediakit::Parser>(parser);
    return mediakit::HttpResponseInvokerImp(
        [request, invoker](int code, const mediakit::StrCaseMap& headers, const mediakit::HttpBody::Ptr& body) {
            const int64_t size = body ? body->remainSize() : 0;
            // Bodies of 1 to 4095 bytes are read into memory and logged whole. With any other
            // size, 0 and 4096 included, only the size is logged and the body is passed on unread.
            if (size > 0 && size < 4096) {
                std::string bytes;
                while (static_cast<int64_t>(bytes.size()) < size) {
                    auto piece = body->readData(static_cast<size_t>(size) - bytes.size());
                    // readData may return less than asked, hence the loop; a null or empty piece
                    // ends it early, and what was collected is logged and sent.
                    if (!piece || piece->size() == 0) break;
                    bytes.append(piece->data(), piece->size());
                }
                logApiExchange(*request, &bytes, size);
                // Reading used up the original body, so the reply carries a new one made of the
                // same bytes. They are moved here, so logging has to come before.
                invoker(code, headers, std::make_shared<mediakit::HttpStringBody>(std::move(bytes)));
                return;
            }
            logApiExchange(*request, nullptr, size);
            invoker(code, headers, body);
        });
}

void addHttpListener() {
    // Called for its effect alone: the cached setting is built here and not during the first
    // request.
    apiDebug();
    toolkit::NoticeCenter::Instance().addListener(webApiTag(), mediakit::kBroadcastHttpRequest, dispatchApiRequest);
}

void installWebApi() {
    (void)g_api_defaults;
    addHttpListener();
    // Only a warning: the API is served with the default secret all the same.
    if (apiSecret() == kDefaultApiSecret) {
        WarnL << "api.secret is the published default: set a secret of your own in media-config.ini";
    }
    // On a new install after teardownWebApi the table is still filled, and addRoute keeps the
    // handlers already there.
    installServerRoutes();
    installMediaRoutes();
    installProxyRoutes();
    installRtpRoutes();
    installRecordRoutes();
    installWebRtcRoutes();
    installHookRoutes();
}

void teardownWebApi() {
    clearProxyRegistries();
    mediakit::RtpSelector::Instance().clear();
    clearRtpServerRegistry();
    toolkit::NoticeCenter::Instance().delListener(webApiTag());
}
