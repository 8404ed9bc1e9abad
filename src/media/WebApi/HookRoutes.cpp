// Sample receivers of the event hooks under "/index/hook/": each answers in the form the hook
// listeners read, with fixed values that grant everything. They show what a hook service answers;
// a real deployment points its hook URLs at a service of its own, never at these.
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/WebApi.h"
#include "toolkit/Util/logger.h"

using mediakit::StrCaseMap;
using toolkit::SockInfo;

namespace {

using JsonArgs = HttpAllArgs<Json::Value>;

// At most this much of a time-out report's body reaches the log.
constexpr size_t kLoggedBodyLimit = 4096;

// A receiver that answers {"code": 0} plus the members fill sets.
void addJsonReceiver(const std::string& path, std::function<void(const JsonArgs&, Json::Value&)> fill = nullptr) {
    addWebApiRoute(path,
                   SyncApiHandler<Json::Value>([fill](SockInfo&, StrCaseMap&, const JsonArgs& args, Json::Value& val) {
                       if (fill) fill(args, val);
                   }));
}

}  // namespace

void installHookRoutes() {
    addJsonReceiver("/index/hook/on_publish", [](const JsonArgs&, Json::Value& val) {
        val["enable_hls"] = true;
        val["enable_mp4"] = false;
    });
    for (const char* path :
         {"/index/hook/on_play", "/index/hook/on_flow_report", "/index/hook/on_stream_changed",
          "/index/hook/on_record_mp4", "/index/hook/on_shell_login", "/index/hook/on_send_rtp_stopped",
          "/index/hook/on_server_started", "/index/hook/on_server_keepalive"}) {
        addJsonReceiver(path);
    }
    addJsonReceiver("/index/hook/on_rtsp_realm",
                    [](const JsonArgs&, Json::Value& val) { val["realm"] = "media_reaml"; });
    // every user's password is its own name
    addJsonReceiver("/index/hook/on_rtsp_auth", [](const JsonArgs& args, Json::Value& val) {
        checkRequiredArgs("/index/hook/on_rtsp_auth", args);
        val["encrypted"] = false;
        val["passwd"] = args.get("user_name");
    });
    addJsonReceiver("/index/hook/on_stream_none_reader",
                    [](const JsonArgs&, Json::Value& val) { val["close"] = true; });
    addJsonReceiver("/index/hook/on_rtp_server_timeout", [](const JsonArgs& args, Json::Value&) {
        std::string text = styledJson(args.getArgs());
        if (text.size() > kLoggedBodyLimit) text.resize(kLoggedBodyLimit);
        TraceL << text;
    });
    addWebApiRoute("/index/hook/on_http_access",
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs&, Json::Value& val) {
                       val["err"] = "";
                       val["path"] = "";
                       val["second"] = 600;
                   }));
}
