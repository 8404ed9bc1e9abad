#pragma once
// HTTP event hooks: engine events posted as JSON to outside hook services whose answers steer the
// engine (admission of pushes and plays, RTSP realm and passwords, HTTP file access, closing
// unwatched streams), the server-started and keep-alive reports, and the pull of missing streams
// from origin servers on an edge. The settings exist from process start; the listeners only once
// installWebHook runs, which the node itself never calls.

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/RecordInfo.h"
#include "mediakit/Server/Parser.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Util/mini.h"

namespace Hook {
extern const std::string kEnable;      // "hook.enable", 0
extern const std::string kTimeoutSec;  // "hook.timeoutSec", 10: one attempt
extern const std::string kOnPublish;   // "hook.on_publish" ... event URLs, empty: not sent
extern const std::string kOnPlay;
extern const std::string kOnFlowReport;
extern const std::string kOnRtspRealm;
extern const std::string kOnRtspAuth;
extern const std::string kOnStreamChanged;
extern const std::string kOnStreamNotFound;
extern const std::string kOnRecordMp4;
extern const std::string kOnRecordTs;
extern const std::string kOnShellLogin;
extern const std::string kOnStreamNoneReader;
extern const std::string kOnHttpAccess;
extern const std::string kOnServerStarted;
extern const std::string kOnServerKeepalive;
extern const std::string kOnSendRtpStopped;
extern const std::string kOnRtpServerTimeout;
extern const std::string kAdminParams;    // "hook.admin_params": request params exempt from the authorising hooks
extern const std::string kAliveInterval;  // "hook.alive_interval", 30: keep-alive period (s)
extern const std::string kRetry;          // "hook.retry", 1: retries after a failed attempt (0..10)
extern const std::string kRetryDelay;     // "hook.retry_delay", 3: pause before a retry (s)
}  // namespace Hook

namespace Cluster {
extern const std::string kOriginUrl;   // "cluster.origin_url": origin patterns separated by ";"
extern const std::string kTimeoutSec;  // "cluster.timeout_sec", 15: one pull over all origins
extern const std::string kRetryCount;  // "cluster.retry_count", 3: retries of each pull proxy
}  // namespace Cluster

// "general.mediaServerId": this server's id in every hook body (16 random characters by default).
extern const std::string kMediaServerId;

// The final outcome of a hook call: the whole reply and "" on success, null and the reason else.
using HookResultHandler = std::function<void(const Json::Value& reply, const std::string& err)>;
// The outcome of one attempt, and whether another attempt may follow.
using HookReplyCallback = std::function<void(const Json::Value& reply, const std::string& err, bool retry)>;

// Posts body (plus "mediaServerId") to url as JSON; attempts are retried hook.retry times,
// hook.retry_delay apart, for transport errors, bad statuses, unreadable replies and a "code" that
// is not an integer. handler runs once with the final outcome, on the request's poller (a second
// time, with the failure, only when it throws on success). Returns at once.
void do_http_hook(const std::string& url, const Json::Value& body, const HookResultHandler& handler);
void do_http_hook(const std::string& url, const Json::Value& body, const HookResultHandler& handler, uint32_t retry);

// Classifies one attempt's outcome (transport error, status, JSON, "code", "msg") and calls cb.
void parseHookReply(const toolkit::SockException& ex, const mediakit::Parser& response, const HookReplyCallback& cb);

// The whole configuration to hook.on_server_started (when hooks are on and the URL is set).
void reportServerStarted();
// Starts the keep-alive report to hook.on_server_keepalive every hook.alive_interval seconds
// (when hooks are on and the URL is set at this moment).
void reportServerKeepalive();

// Registers the event listeners, then sends the server-started report and starts the keep-alive.
void installWebHook();
// Stops the keep-alive and removes every listener of installWebHook (nothing when not installed).
void teardownWebHook();

// A hook reply's members as settings texts (arrays and objects are skipped with a warning).
toolkit::mINI_basic jsonToMini(const Json::Value& reply);
// "schema", "vhost", "app", "stream", "params" of a request.
Json::Value mediaInfoToJson(const mediakit::MediaInfo& info);
// The members of a finished record file.
Json::Value recordInfoToJson(const mediakit::RecordInfo& info);

// Whether a connection comes from 127.0.0.1 itself: its socket's peer, never an address an HTTP
// request names in http.forwarded_ip_header.
bool isLocalPeer(toolkit::SockInfo& sender);
