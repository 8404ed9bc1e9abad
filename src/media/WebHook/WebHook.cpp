// The event listeners of the hooks, their installation and removal.
#include "media/WebHook/WebHook.h"

#include "media/WebApi/ApiArgs.h"
#include "media/WebApi/ApiJson.h"
#include "media/WebHook/OriginPull.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Common/config.h"
#include "mediakit/Server/ServerConfig.h"
#include "mediakit/Util/RandomText.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"

namespace {

// Every listener of installWebHook is registered under this tag.
const char webHookTag = 0;
// The realm given when the realm hook failed: every login under it is refused.
const char kUnAuthedRealm[] = "unAuthedRealm";
// Length of the password nobody can know, handed over when no hook gives one.
constexpr size_t kUnknownPasswordSize = 12;
// Seconds a local or administrator's HTTP access stands.
constexpr int kLocalAccessSecond = 3600;

// Guards keepaliveTimer, which installation sets and teardown takes away.
std::mutex keepalive_mutex;
// Owns the running keepalive timer; null while no keepalive is reported.
toolkit::Timer::Ptr keepaliveTimer;

// The setting is looked up when an event arrives, so switching the hooks on or off needs no new
// installation of the listeners.
bool hooksOn() {
    static toolkit::CachedSetting<bool> enable(Hook::kEnable);
    return enable.get();
}

// Returned by value, so that the caller compares against its own copy.
std::string adminParams() {
    static toolkit::CachedSetting<std::string> params(Hook::kAdminParams, true);
    return params.get();
}

// The URL of an event's hook when hooks are on; "" otherwise.
std::string hookUrl(const toolkit::CachedSetting<std::string>& url) { return hooksOn() ? url.get() : std::string(); }

// No hook asked: hooks off, the administrator's params, or a local connection.
bool skipAuthorisation(const std::string& url, const mediakit::MediaInfo& info, toolkit::SockInfo& sender) {
    // The params have to match as a whole: with "secret=x" configured, "secret=x&a=1" is still
    // sent to the hook. Callers treat true as a grant, and the flow report as nothing to send.
    return url.empty() || info.params == adminParams() || isLocalPeer(sender);
}

// The address is the one the session reports, which may be a forwarded one.
void addPeer(Json::Value& body, toolkit::SockInfo& sender) {
    body["ip"] = sender.get_peer_ip();
    body["port"] = sender.get_peer_port();
    body["id"] = sender.getIdentifier();
}

// Just the four names that identify a stream, for events where the hook needs no more.
Json::Value sourceNames(mediakit::MediaSource& source) {
    Json::Value body;
    body["schema"] = source.getSchema();
    body["vhost"] = source.getVhost();
    body["app"] = source.getApp();
    body["stream"] = source.getId();
    return body;
}

// Made anew on each call, so one refused login tells nothing about the next.
std::string unknownPassword() { return mediakit::randomText(kUnknownPasswordSize); }

// Logs only when close reports success; a source that declines to close leaves no line.
void closeUnwatched(mediakit::MediaSource& source) {
    if (source.close(false)) WarnL << "无人观看主动关闭流:" << source.getOriginUrl();
}

// The listener of an event that asks the hook under Key for a text (play: the refusal, RTSP
// realm: the realm); answer makes it of the hook's reply or error. Without a hook to ask, "".
template <const std::string& Key>
auto askHookForText(std::string (*answer)(const Json::Value& reply, const std::string& err)) {
    // The closure carries only a plain function pointer, so answer must be a lambda without
    // captures or a function.
    return [answer](const mediakit::MediaInfo& info, const std::function<void(const std::string&)>& invoker,
                    toolkit::SockInfo& sender) {
        // A static inside the lambda exists once for each Key, because each instantiation of the
        // template has a lambda of its own. That is why the setting's name is a template parameter
        // and not an argument.
        static toolkit::CachedSetting<std::string> setting(Key);
        const auto url = hookUrl(setting);
        if (skipAuthorisation(url, info, sender)) {
            invoker("");
            return;
        }
        Json::Value body = mediaInfoToJson(info);
        addPeer(body, sender);
        // invoker is copied into the callback, since the hook's reply arrives after the listener
        // has returned.
        do_http_hook(url, body, [answer, invoker](const Json::Value& reply, const std::string& err) {
            invoker(answer(reply, err));
        });
    };
}

// Registers the publish, play and flow report events, which judge or count one client's use of a
// stream.
void listenPublishAndPlay(toolkit::NoticeCenter& center) {
    center.addListener(&webHookTag, mediakit::kBroadcastMediaPublish,
                       [](const mediakit::MediaOriginType& type, const mediakit::MediaInfo& info,
                          const mediakit::PublishAuthInvoker& invoker, toolkit::SockInfo& sender) {
                           static toolkit::CachedSetting<std::string> setting(Hook::kOnPublish);
                           const auto url = hookUrl(setting);
                           // Granted without a hook, so the publisher gets the default protocol
                           // options.
                           if (skipAuthorisation(url, info, sender)) {
                               invoker("", mediakit::ProtocolOption());
                               return;
                           }
                           Json::Value body = mediaInfoToJson(info);
                           addPeer(body, sender);
                           // Sent as number and as text, so that a hook may test either.
                           body["originType"] = int(type);
                           body["originTypeStr"] = mediakit::getOriginTypeString(type);
                           do_http_hook(url, body, [invoker](const Json::Value& reply, const std::string& err) {
                               // err is set for a refusal and also for a hook that could not be
                               // reached after its retries, so a dead hook server stops new
                               // publishers.
                               if (!err.empty()) {
                                   invoker(err, mediakit::ProtocolOption());
                                   return;
                               }
                               // Members of the reply become protocol options: a hook that answers
                               // {"code":0,"enable_mp4":true} hands enable_mp4 on for this one
                               // stream.
                               invoker("", mediakit::ProtocolOption(jsonToMini(reply)));
                           });
                       });
    // The error text is itself the answer to the player: empty lets it play, anything else refuses
    // it with that text. The reply's other members are not read.
    center.addListener(&webHookTag, mediakit::kBroadcastMediaPlayed,
                       askHookForText<Hook::kOnPlay>([](const Json::Value&, const std::string& err) { return err; }));
    center.addListener(&webHookTag, mediakit::kBroadcastFlowReport,
                       [](const mediakit::MediaInfo& info, const uint64_t& total_bytes, const uint64_t& duration,
                          const bool& is_player, toolkit::SockInfo& sender) {
                           static toolkit::CachedSetting<std::string> setting(Hook::kOnFlowReport);
                           const auto url = hookUrl(setting);
                           // Uses the authorisation test as a filter, so traffic of local and
                           // administrator's connections is not reported.
                           if (skipAuthorisation(url, info, sender)) return;
                           Json::Value body = mediaInfoToJson(info);
                           body["totalBytes"] = Json::UInt64(total_bytes);
                           body["duration"] = Json::UInt64(duration);
                           body["player"] = is_player;
                           addPeer(body, sender);
                           // No handler: nobody waits for the result, and a failure ends in the
                           // log after the retries.
                           do_http_hook(url, body, nullptr);
                       });
}

void listenRtspAuthentication(toolkit::NoticeCenter& center) {
    center.addListener(&webHookTag, mediakit::kBroadcastOnGetRtspRealm,
                       askHookForText<Hook::kOnRtspRealm>([](const Json::Value& reply, const std::string& err) {
                           // A reply without a realm gives "", the same as when no hook is asked.
                           // If realm is an object, asString throws; parseHookReply then reports
                           // an error, this runs again with err set, and the login gets the
                           // refusing realm.
                           return err.empty() ? reply["realm"].asString() : std::string(kUnAuthedRealm);
                       }));
    center.addListener(
        &webHookTag, mediakit::kBroadcastOnRtspAuth,
        [](const mediakit::MediaInfo& info, const std::string& realm, const std::string& user_name,
           const bool& must_no_encrypt, const std::function<void(bool, const std::string&)>& invoker,
           toolkit::SockInfo& sender) {
            static toolkit::CachedSetting<std::string> setting(Hook::kOnRtspAuth);
            const auto url = hookUrl(setting);
            // Either the realm hook failed or there is no hook to give a password. A random one is
            // handed over, so the comparison with the client's login has nothing to match.
            if (realm == kUnAuthedRealm || url.empty()) {
                invoker(false, unknownPassword());
                return;
            }
            Json::Value body = mediaInfoToJson(info);
            addPeer(body, sender);
            body["user_name"] = user_name;
            // Tells the hook that the password is needed in plain form for this login.
            body["must_no_encrypt"] = must_no_encrypt;
            body["realm"] = realm;
            do_http_hook(url, body, [invoker](const Json::Value& reply, const std::string& err) {
                if (!err.empty()) {
                    // Same outcome as without a hook: a refusal or a dead hook server makes the
                    // login fail.
                    invoker(false, unknownPassword());
                    return;
                }
                const std::string passwd = reply["passwd"].asString();
                // The first argument says whether the hook gave the password in encrypted form; a
                // reply without "encrypted" counts as plain.
                invoker(reply["encrypted"].asBool(), passwd);
            });
        });
}

// Registers the events in a stream's life: it appears or goes, is asked for but missing, or has no
// reader left.
void listenStreams(toolkit::NoticeCenter& center) {
    center.addListener(&webHookTag, mediakit::kBroadcastMediaChanged, [](bool regist, mediakit::MediaSource& source) {
        static toolkit::CachedSetting<std::string> setting(Hook::kOnStreamChanged);
        const auto url = hookUrl(setting);
        if (url.empty()) return;
        // A source that is going away is reported by its names only; the full description is made
        // just for one that appears.
        Json::Value body = regist ? mediaSourceToJson(source) : sourceNames(source);
        body["regist"] = regist;
        do_http_hook(url, body, nullptr);
    });
    center.addListener(&webHookTag, mediakit::kBroadcastNotFoundStream,
                       [](const mediakit::MediaInfo& info, toolkit::SockInfo& sender,
                          const std::function<void()>& close_player) {
                           // Origins come before the hook: when any are configured,
                           // on_stream_not_found is not called at all.
                           if (auto origins = originUrls(); !origins->empty()) {
                               // fetch_add gives the value before the addition, so with two
                               // origins successive requests start at 0, 1, 0, which spreads the
                               // load.
                               pullStreamFromOrigin(origins, originStartIndex.fetch_add(1), 0, info, close_player);
                               return;
                           }
                           // rfind from position 0 tests only the start, so "edge=1&vhost=v"
                           // matches and "a=1&edge=1" does not. The test follows the origin
                           // branch, so a server with origins of its own still pulls for an edge.
                           if (info.params.rfind(kEdgeMarker, 0) == 0) {
                               // an edge asks this origin: it looks no further
                               close_player();
                               return;
                           }
                           static toolkit::CachedSetting<std::string> setting(Hook::kOnStreamNotFound);
                           const auto url = hookUrl(setting);
                           // Without a hook close_player is not called, and the player is left
                           // waiting.
                           if (url.empty()) return;
                           Json::Value body = mediaInfoToJson(info);
                           addPeer(body, sender);
                           do_http_hook(url, body, [close_player](const Json::Value& reply, const std::string& err) {
                               // An error does not close the player, as the stream may still
                               // arrive. Only a good reply with a true "close" does.
                               if (err.empty() && reply["close"].asBool()) close_player();
                           });
                       });
    center.addListener(&webHookTag, mediakit::kBroadcastStreamNoneReader, [](mediakit::MediaSource& source) {
        // On an edge a stream without readers is closed at once, without asking the hook; the next
        // player causes a new pull.
        if (!originUrls()->empty()) {
            closeUnwatched(source);
            return;
        }
        static toolkit::CachedSetting<std::string> setting(Hook::kOnStreamNoneReader);
        const auto url = hookUrl(setting);
        if (url.empty()) return;
        // The source is held weakly, so a pending hook call does not keep it alive, and the answer
        // is acted on only if it still exists.
        do_http_hook(url, sourceNames(source),
                     toolkit::ifAlive(source.weak_from_this(),
                                      [](const auto& alive, const Json::Value& reply, const std::string& err) {
                                          if (err.empty() && reply["close"].asBool()) closeUnwatched(*alive);
                                      }));
    });
}

// Registers the events outside playing and publishing: finished recordings, shell logins, and the
// RTP sender and server notices.
void listenRecordsAndRtp(toolkit::NoticeCenter& center) {
    center.addListener(&webHookTag, mediakit::kBroadcastRecordMP4, [](const mediakit::RecordInfo& info) {
        static toolkit::CachedSetting<std::string> setting(Hook::kOnRecordMp4);
        const auto url = hookUrl(setting);
        // The body is built only when there is a URL to send it to.
        if (!url.empty()) do_http_hook(url, recordInfoToJson(info), nullptr);
    });
    center.addListener(&webHookTag, mediakit::kBroadcastRecordTs, [](const mediakit::RecordInfo& info) {
        static toolkit::CachedSetting<std::string> setting(Hook::kOnRecordTs);
        const auto url = hookUrl(setting);
        if (!url.empty()) do_http_hook(url, recordInfoToJson(info), nullptr);
    });
    center.addListener(&webHookTag, mediakit::kBroadcastShellLogin,
                       [](const std::string& user_name, const std::string& passwd,
                          const std::function<void(const std::string&)>& invoker, toolkit::SockInfo& sender) {
                           static toolkit::CachedSetting<std::string> setting(Hook::kOnShellLogin);
                           const auto url = hookUrl(setting);
                           // This event has no media info, so skipAuthorisation does not fit; the
                           // administrator's params do not count here.
                           if (url.empty() || isLocalPeer(sender)) {
                               invoker("");
                               return;
                           }
                           Json::Value body;
                           addPeer(body, sender);
                           body["user_name"] = user_name;
                           body["passwd"] = passwd;
                           // The error text is the answer: empty admits the user, anything else
                           // refuses, including a hook that could not be reached.
                           do_http_hook(url, body, [invoker](const Json::Value&, const std::string& err) { invoker(err); });
                       });
    center.addListener(&webHookTag, mediakit::kBroadcastSendRtpStopped,
                       [](mediakit::MultiMediaSourceMuxer& muxer, const std::string& ssrc,
                          const toolkit::SockException& ex) {
                           static toolkit::CachedSetting<std::string> setting(Hook::kOnSendRtpStopped);
                           const auto url = hookUrl(setting);
                           if (url.empty()) return;
                           Json::Value body;
                           body["vhost"] = muxer.getVhost();
                           body["app"] = muxer.getApp();
                           body["stream"] = muxer.getId();
                           body["ssrc"] = ssrc;
                           // The source may already be gone when sending stops, so a null result
                           // is expected; the type is then reported as unknown and the URL comes
                           // from the muxer.
                           auto source = mediakit::MediaSource::find(muxer.getVhost(), muxer.getApp(), muxer.getId());
                           const auto type = source ? source->getOriginType() : mediakit::MediaOriginType::unknown;
                           body["originType"] = int(type);
                           body["originTypeStr"] = mediakit::getOriginTypeString(type);
                           body["originUrl"] = source ? source->getOriginUrl() : muxer.displayUrl();
                           body["msg"] = ex.what();
                           // The numeric code goes along with the text, so a hook need not parse
                           // "msg".
                           body["err"] = int(ex.getErrCode());
                           do_http_hook(url, body, nullptr);
                       });
    center.addListener(&webHookTag, mediakit::KBroadcastRtpServerTimeout,
                       [](uint16_t local_port, const std::string& stream_id, int tcp_mode, bool re_use_port,
                          uint32_t ssrc) {
                           static toolkit::CachedSetting<std::string> setting(Hook::kOnRtpServerTimeout);
                           const auto url = hookUrl(setting);
                           if (url.empty()) return;
                           Json::Value body;
                           body["local_port"] = local_port;
                           body["stream_id"] = stream_id;
                           body["tcp_mode"] = tcp_mode;
                           body["re_use_port"] = re_use_port;
                           body["ssrc"] = Json::UInt(ssrc);
                           do_http_hook(url, body, nullptr);
                       });
}

// Decides on access to a file or directory over HTTP. invoker takes the refusal text, a path, and
// the seconds for which the decision stands.
void listenHttpAccess(toolkit::NoticeCenter& center) {
    center.addListener(
        &webHookTag, mediakit::kBroadcastHttpAccess,
        [](const mediakit::Parser& request, const std::string& path, const bool& is_dir,
           const std::function<void(const std::string&, const std::string&, int)>& invoker, toolkit::SockInfo& sender) {
            // Tested before the hook's URL is looked up, so these callers get the long grant
            // whether hooks are on or off.
            if (isLocalPeer(sender) || request.params() == adminParams()) {
                invoker("", "", kLocalAccessSecond);
                return;
            }
            static toolkit::CachedSetting<std::string> setting(Hook::kOnHttpAccess);
            const auto url = hookUrl(setting);
            if (url.empty()) {
                // granted, and asked again next time
                invoker("", "", 0);
                return;
            }
            Json::Value body;
            addPeer(body, sender);
            body["path"] = path;
            body["is_dir"] = is_dir;
            body["params"] = request.params();
            // The prefix keeps the request's headers apart from the members above: a header named
            // "path" becomes "header.path" and overwrites nothing.
            for (const auto& [name, value] : request.getHeader()) body["header." + name] = value;
            do_http_hook(url, body, [invoker](const Json::Value& reply, const std::string& err) {
                if (!err.empty()) {
                    // A refusal is held for 0 seconds, so access works again as soon as the hook
                    // agrees.
                    invoker(err, "", 0);
                    return;
                }
                // A hook can refuse even with code 0 by filling "err". Members it leaves out
                // become "", "" and 0: granted, and asked again next time.
                invoker(reply["err"].asString(), reply["path"].asString(), reply["second"].asInt());
            });
        });
}

}  // namespace

// Does nothing when hooks are off or no URL is set at this moment; switching them on later does
// not start the timer without another call.
void reportServerKeepalive() {
    static toolkit::CachedSetting<std::string> url(Hook::kOnServerKeepalive);
    static toolkit::CachedSetting<double> interval(Hook::kAliveInterval);
    if (!hooksOn() || url.get().empty()) return;
    // The interval is read here once, so a new value takes effect only with a new timer. The
    // lambda needs no capture because url is static, and it reads the current URL at each report.
    auto timer = std::make_shared<toolkit::Timer>(
        float(interval.get()),
        []() {
            // The statistics arrive through a callback, so the report is sent once they have been
            // collected and not within the tick itself.
            collectObjectStatistics([](const Json::Value& data) {
                Json::Value body;
                body["data"] = data;
                do_http_hook(url.get(), body, nullptr);
            });
            // true keeps the timer repeating.
            return true;
        },
        nullptr);
    std::lock_guard<std::mutex> lock(keepalive_mutex);
    // A second call replaces the timer of the first, so reports are not doubled.
    keepaliveTimer = std::move(timer);
}

void installWebHook() {
    // The result is not used; the call creates the cached setting before any event needs it.
    hooksOn();
    // Only a warning: installation goes on with the default in force.
    if (adminParams() == std::string("secret=") + kDefaultApiSecret) {
        WarnL << Hook::kAdminParams
              << " holds the published default, which skips every authorising hook: set one of your own";
    }
    auto& center = toolkit::NoticeCenter::Instance();
    listenPublishAndPlay(center);
    listenRtspAuthentication(center);
    // Must come before listenStreams, so that the first missing stream already finds the
    // configured origins.
    watchOriginUrls();
    listenStreams(center);
    listenRecordsAndRtp(center);
    listenHttpAccess(center);
    // Reported after the listeners are in place, so a hook server that reacts at once meets a
    // server that already sends its events.
    reportServerStarted();
    reportServerKeepalive();
}

// Stops the keepalive first, then the listeners. Requests already sent are not recalled, and their
// handlers may still run afterwards.
void teardownWebHook() {
    toolkit::Timer::Ptr timer;
    {
        std::lock_guard<std::mutex> lock(keepalive_mutex);
        // Taken out under the lock and released after it, so the mutex is not held while the timer
        // is destroyed.
        timer.swap(keepaliveTimer);
    }
    timer.reset();
    // The one tag covers all listeners registered here, so a new one needs the same tag to be
    // removed with the rest.
    toolkit::NoticeCenter::Instance().delListener(&webHookTag);
}
