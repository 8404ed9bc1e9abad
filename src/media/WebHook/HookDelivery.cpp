// Delivery of one hook call with its retries and log lines, the classification of a reply, and
// the server-started report.
#include <json/writer.h>

#include <algorithm>
#include <memory>

#include "common/json_utils.h"
#include "media/WebHook/WebHook.h"
#include "mediakit/Http/HttpRequester.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/logger.h"

namespace {

// The ceiling for the configured count only: a count passed straight to do_http_hook is used as it
// is.
constexpr int kMaxRetry = 10;
// Stands in when the configured timeout is zero or negative.
constexpr double kDefaultTimeoutSec = 10;
// A successful answer slower than this is logged.
constexpr uint64_t kSlowAnswerMs = 500;

// Indented text over several lines, used as the request body and, masked, in the log lines.
std::string styledText(const Json::Value& val) {
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, val);
}

// One line with UTF-8 left unescaped, so that a hook's message stays readable inside an error
// text.
std::string compactText(const Json::Value& val) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, val);
}

// At most this much of a body or an error text reaches a log line.
constexpr size_t kLoggedTextLimit = 4096;

// The limit counts bytes; a text of exactly 4096 is left whole.
std::string cutForLog(std::string text) {
    if (text.size() > kLoggedTextLimit) text.resize(kLoggedTextLimit);
    return text;
}

// The body as a log line shows it: the API secret and the administrator's params masked, cut to
// the log limit.
std::string maskedBody(std::string text) {
    static toolkit::CachedSetting<std::string> secret("api.secret", true);
    static toolkit::CachedSetting<std::string> admin_params(Hook::kAdminParams, true);
    // The administrator's params go first because they may contain the secret. With params
    // "secret=abc" and secret "abc", "?secret=abc" becomes "?***"; in the other order the params
    // would no longer be found as a whole.
    for (const auto& hidden : {admin_params.get(), secret.get()}) {
        // An empty text is found at every position, so the loop below would insert masks without
        // end.
        if (hidden.empty()) continue;
        // The search goes on behind the three stars just written, so a hidden text made of stars
        // does not match its own mask.
        for (size_t at = text.find(hidden); at != std::string::npos; at = text.find(hidden, at + 3)) {
            text.replace(at, hidden.size(), "***");
        }
    }
    // Cut only after masking: a secret lying across the limit would otherwise be cut in two, and
    // its first part would no longer match and would reach the log.
    return cutForLog(std::move(text));
}

uint32_t configuredRetry() {
    static toolkit::CachedSetting<int64_t> retry(Hook::kRetry);
    // Clamped while still signed: -1 becomes 0, where a bare cast would give 4294967295, and 50
    // becomes 10.
    return uint32_t(std::clamp<int64_t>(retry.get(), 0, kMaxRetry));
}

float attemptTimeoutSec() {
    static toolkit::CachedSetting<double> timeout(Hook::kTimeoutSec);
    const double sec = timeout.get();
    return float(sec > 0 ? sec : kDefaultTimeoutSec);
}

uint64_t retryDelayMs() {
    static toolkit::CachedSetting<double> delay(Hook::kRetryDelay);
    // Seconds to milliseconds: 2.5 gives 2500. A negative delay is raised to 0 before the
    // conversion to an unsigned type.
    return uint64_t(std::max(delay.get(), 0.0) * 1000);
}

std::string mediaServerId() {
    static toolkit::CachedSetting<std::string> id(kMediaServerId);
    return id.get();
}

}  // namespace

// Sorts a reply into success (empty error text) or one kind of failure. The last argument of cb
// says whether asking again may help: true for network, status and format trouble, false once the
// hook has decided. cb runs before this function returns, and a second time if it throws on a good
// reply.
void parseHookReply(const toolkit::SockException& ex, const mediakit::Parser& response, const HookReplyCallback& cb) {
    if (ex) {
        cb(Json::nullValue, "[network err]:" + std::to_string(int(ex.getErrCode())) + "(" + ex.what() + ")", true);
        return;
    }
    // For a response, url() of the parser holds the status code as text.
    if (response.url() != "200") {
        cb(Json::nullValue, "[bad http status code]:" + response.url(), true);
        return;
    }
    Json::Value reply;
    std::string errs;
    if (!readJsonText(response.content(), &reply, &errs)) {
        while (!errs.empty() && (errs.back() == '\n' || errs.back() == '\r')) errs.pop_back();
        cb(Json::nullValue, "[parse json failed]:" + errs, true);
        return;
    }
    // A reply such as [1] has no members to look up, so null stands in. A missing code is null as
    // well, and both fail the integer test below.
    const Json::Value& code = reply.isObject() ? reply["code"] : Json::Value::nullSingleton();
    if (!code.isInt64()) {
        cb(Json::nullValue, "[json code]:code not int:" + compactText(code), true);
        return;
    }
    // The hook answered and refused, so no retry follows. {"code":-1,"msg":"no"} gives the error
    // text [auth failed]: code:-1 msg:"no", with the quotes of the JSON string kept.
    if (code.asInt64() != 0) {
        const Json::Value& msg = reply["msg"];
        cb(Json::nullValue, "[auth failed]: code:" + std::to_string(code.asInt64()) + " msg:" + compactText(msg),
           false);
        return;
    }
    // cb runs the caller's handler, which may throw while converting members of the reply. That is
    // reported as a failure without a retry, so handlers must cope with a second call that carries
    // an error.
    try {
        cb(reply, "", false);
    } catch (const std::exception& e) {
        cb(Json::nullValue, std::string("[do hook invoker failed]:") + e.what(), false);
    }
}

void do_http_hook(const std::string& url, const Json::Value& body, const HookResultHandler& handler) {
    do_http_hook(url, body, handler, configuredRetry());
}

// Starts the request and returns; the outcome reaches handler later. retry counts the further
// attempts still allowed after this one.
void do_http_hook(const std::string& url, const Json::Value& body_in, const HookResultHandler& handler,
                  uint32_t retry) {
    // A copy of its own, because the caller's value may be gone when a retry builds the request
    // anew.
    auto body = std::make_shared<Json::Value>(body_in);
    (*body)["mediaServerId"] = mediaServerId();
    auto requester = std::make_shared<mediakit::HttpRequester>();
    requester->setMethod("POST");
    // Kept beside the request so that the log lines can show what was sent.
    auto text = std::make_shared<std::string>(styledText(*body));
    requester->setBody(*text);
    requester->addHeader("Content-Type", "application/json");
    const Json::Value& vhost = (*body)["vhost"];
    // A line break would end the header and begin another, so such a vhost travels in the body
    // only.
    if (vhost.isString() && !vhost.asString().empty() && vhost.asString().find_first_of("\r\n") == std::string::npos) {
        requester->addHeader("X-VHOST", vhost.asString());
    }
    // Started anew for each attempt, so the logged time covers one request and not the waits
    // between retries.
    auto ticker = std::make_shared<toolkit::Ticker>();
    auto poller = requester->getPoller();
    requester->startRequester(
        url,
        [url, body, text, handler, retry, ticker, poller](const toolkit::SockException& ex,
                                                          const mediakit::Parser& response) {
            // Capturing by reference is enough here, as parseHookReply calls back before it
            // returns.
            parseHookReply(ex, response, [&](const Json::Value& reply, const std::string& err, bool may_retry) {
                const uint64_t ms = ticker->elapsedTime();
                if (err.empty()) {
                    if (ms > kSlowAnswerMs) {
                        DebugL << "hook " << url << " " << ms << "ms,success:" << maskedBody(*text);
                    }
                    // The handler may be null: events that expect no answer pass nullptr.
                    if (handler) handler(reply, "");
                    return;
                }
                WarnL << "hook " << url << " " << ms << "ms,failed" << cutForLog(err) << ":" << maskedBody(*text);
                // The handler hears nothing of a failure that is retried. With retry 1 and a dead
                // server there are two requests, and only the second failure is passed on.
                if (retry > 0 && may_retry) {
                    // The closure holds what the next attempt needs by value or shared pointer,
                    // since this callback has ended by then.
                    poller->doDelayTask(retryDelayMs(), [url, body, handler, retry]() -> uint64_t {
                        do_http_hook(url, *body, handler, retry - 1);
                        // 0 tells the poller not to run the task again.
                        return 0;
                    });
                    return;
                }
                if (handler) handler(Json::nullValue, err);
            });
        },
        attemptTimeoutSec());
}

// Sends the whole configuration once. Without a handler, a failure shows in the log only.
void reportServerStarted() {
    static toolkit::CachedSetting<bool> enable(Hook::kEnable);
    static toolkit::CachedSetting<std::string> url(Hook::kOnServerStarted);
    if (!enable.get() || url.get().empty()) return;
    Json::Value body(Json::objectValue);
    // Each setting becomes a flat member with a text value, such as "hook.enable": "1"; the dot
    // does not nest.
    toolkit::mINI::Instance().for_each(
        [&body](const std::string& key, const toolkit::variant& value) { body[key] = std::string(value); });
    do_http_hook(url.get(), body, nullptr);
}
