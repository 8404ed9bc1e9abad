// The hook and cluster settings, registered before main so that the INI file and the
// configuration routes see them, and the JSON shapes of hook bodies and replies.
#include <json/writer.h>

#include "media/WebApi/ApiArgs.h"
#include "media/WebHook/WebHook.h"
#include "mediakit/Util/RandomText.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/logger.h"

namespace Hook {
// These strings must stay above kDefaultsRegistered: objects at namespace scope are built in the
// order of their definition within a file, and its initialiser reads them.
const std::string kEnable = "hook.enable";
const std::string kTimeoutSec = "hook.timeoutSec";
// The on_ settings from here to on_rtp_server_timeout hold one URL each; an empty one means that
// the event is not sent to a hook.
const std::string kOnPublish = "hook.on_publish";
const std::string kOnPlay = "hook.on_play";
const std::string kOnFlowReport = "hook.on_flow_report";
const std::string kOnRtspRealm = "hook.on_rtsp_realm";
const std::string kOnRtspAuth = "hook.on_rtsp_auth";
const std::string kOnStreamChanged = "hook.on_stream_changed";
const std::string kOnStreamNotFound = "hook.on_stream_not_found";
const std::string kOnRecordMp4 = "hook.on_record_mp4";
const std::string kOnRecordTs = "hook.on_record_ts";
const std::string kOnShellLogin = "hook.on_shell_login";
const std::string kOnStreamNoneReader = "hook.on_stream_none_reader";
const std::string kOnHttpAccess = "hook.on_http_access";
const std::string kOnServerStarted = "hook.on_server_started";
const std::string kOnServerKeepalive = "hook.on_server_keepalive";
const std::string kOnSendRtpStopped = "hook.on_send_rtp_stopped";
const std::string kOnRtpServerTimeout = "hook.on_rtp_server_timeout";
// Compared as a whole with a request's params: a match skips the authorising hooks.
const std::string kAdminParams = "hook.admin_params";
const std::string kAliveInterval = "hook.alive_interval";
const std::string kRetry = "hook.retry";
const std::string kRetryDelay = "hook.retry_delay";
}  // namespace Hook

namespace Cluster {
// A ";"-separated list of URL patterns, each with two "%s" for app and stream.
const std::string kOriginUrl = "cluster.origin_url";
const std::string kTimeoutSec = "cluster.timeout_sec";
const std::string kRetryCount = "cluster.retry_count";
}  // namespace Cluster

// Goes into the body of every hook call, so that a receiver can tell servers apart.
const std::string kMediaServerId = "general.mediaServerId";

namespace {

// Seconds as the store keeps decimal settings ("30.000000").
std::string decimal(double value) { return std::to_string(value); }

// The value itself means nothing; the initialiser is what counts, as it runs during static
// initialisation and fills the settings store.
const bool kDefaultsRegistered = [] {
    auto& ini = toolkit::mINI::Instance();
    ini.setDefault(Hook::kEnable, "0");
    ini.setDefault(Hook::kTimeoutSec, decimal(10));
    // Pointers avoid copying the strings. The empty default makes each setting known to the store
    // while leaving its hook unused.
    for (const auto* key :
         {&Hook::kOnPublish, &Hook::kOnPlay, &Hook::kOnFlowReport, &Hook::kOnRtspRealm, &Hook::kOnRtspAuth,
          &Hook::kOnStreamChanged, &Hook::kOnStreamNotFound, &Hook::kOnRecordMp4, &Hook::kOnRecordTs,
          &Hook::kOnShellLogin, &Hook::kOnStreamNoneReader, &Hook::kOnHttpAccess, &Hook::kOnServerStarted,
          &Hook::kOnServerKeepalive, &Hook::kOnSendRtpStopped, &Hook::kOnRtpServerTimeout}) {
        ini.setDefault(*key, "");
    }
    // Derived from the default API secret; installWebHook builds the same text to warn when it is
    // still in force.
    ini.setDefault(Hook::kAdminParams, std::string("secret=") + kDefaultApiSecret);
    ini.setDefault(Hook::kAliveInterval, decimal(30));
    // One retry, so a hook that cannot be reached is asked twice before its caller hears of the
    // failure.
    ini.setDefault(Hook::kRetry, "1");
    ini.setDefault(Hook::kRetryDelay, decimal(3));
    ini.setDefault(Cluster::kOriginUrl, "");
    ini.setDefault(Cluster::kTimeoutSec, decimal(15));
    ini.setDefault(Cluster::kRetryCount, "3");
    // Random text made at each start, so the id changes between runs unless one is configured.
    ini.setDefault(kMediaServerId, mediakit::randomText(16));
    return true;
}();

}  // namespace

// Flattens a hook's reply into settings for ProtocolOption.
// {"code":0,"enable_hls":true,"x":null,"list":[1]} gives code "0", enable_hls "true" and x "",
// while list is left out with a warning.
toolkit::mINI_basic jsonToMini(const Json::Value& reply) {
    toolkit::mINI_basic out;
    // Only an object has member names to use as keys; anything else gives no settings.
    if (!reply.isObject()) return out;
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        const Json::Value& value = *it;
        // asString throws on an array or object, which would lose the whole reply, so such a
        // member is skipped and the rest is kept.
        if (value.isArray() || value.isObject()) {
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "";
            WarnL << "Json is not convertible to string, key: " << it.name()
                  << ", value: " << Json::writeString(builder, value);
            continue;
        }
        out.set(it.name(), value.isNull() ? std::string() : value.asString());
    }
    return out;
}

// The common start of the hook bodies about a request. Hook servers read these member names, so
// renaming one breaks them.
Json::Value mediaInfoToJson(const mediakit::MediaInfo& info) {
    Json::Value val;
    val["schema"] = info.schema;
    val["vhost"] = info.vhost;
    val["app"] = info.app;
    val["stream"] = info.stream;
    val["params"] = info.params;
    return val;
}

// Shared by the MP4 and TS record hooks, so a change here alters both bodies.
Json::Value recordInfoToJson(const mediakit::RecordInfo& info) {
    Json::Value val;
    // The casts keep the full 64 bits, so a file above 4 GB is reported with its true size.
    val["start_time"] = Json::UInt64(info.start_time);
    val["file_size"] = Json::UInt64(info.file_size);
    val["time_len"] = info.time_len;
    val["file_path"] = info.file_path;
    val["file_name"] = info.file_name;
    val["folder"] = info.folder;
    val["url"] = info.url;
    val["app"] = info.app;
    val["stream"] = info.stream;
    val["vhost"] = info.vhost;
    return val;
}

bool isLocalPeer(toolkit::SockInfo& sender) {
    // A sender that is no SocketHelper gives null here; its own reported address then serves for
    // both sides of the comparison.
    auto* helper = dynamic_cast<toolkit::SocketHelper*>(&sender);
    const std::string socket_peer = helper ? helper->getSock()->get_peer_ip() : sender.get_peer_ip();
    // an HTTP session reports a forwarded address instead when the request names one
    return socket_peer == "127.0.0.1" && sender.get_peer_ip() == socket_peer;
}
