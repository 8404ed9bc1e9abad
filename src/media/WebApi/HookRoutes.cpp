// Sample receivers of the event hooks under "/index/hook/": each answers in the form the hook
// listeners read, with fixed values that grant everything. They show what a hook service answers;
// a real deployment points its hook URLs at a service of its own, never at these.
#include <algorithm>

#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/ProxyRegistry.h"
#include "media/WebApi/WebApi.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/logger.h"

using mediakit::HttpResponseInvokerImp;
using mediakit::StrCaseMap;
using toolkit::SockInfo;

const char kSampleHlsUrl[] = "api.sampleHlsUrl";
const char kSampleRtspUrl[] = "api.sampleRtspUrl";

namespace {

// The sample sources the stream-not-found receivers pull from: a public HLS live playlist and a
// public RTSP test film.
const bool g_sample_defaults = [] {
    auto& ini = toolkit::mINI::Instance();
    ini.setDefault(kSampleHlsUrl, "http://devimages.apple.com/iphone/samples/bipbop/bipbopall.m3u8");
    ini.setDefault(kSampleRtspUrl, "rtsp://wowzaec2demo.streamlock.net/vod/mp4:BigBuckBunny_115k.mp4");
    return true;
}();

// The shortest time the FFmpeg sample pull is given.
constexpr int kMinSampleTimeoutMs = 1000;

using JsonArgs = HttpAllArgs<Json::Value>;

// At most this much of a time-out report's body reaches the log.
constexpr size_t kLoggedBodyLimit = 4096;

// A receiver that answers {"code": 0} plus the members fill sets.
void addJsonReceiver(const std::string& path, std::function<void(const JsonArgs&, Json::Value&)> fill = nullptr) {
    addWebApiRoute(path, ApiAccess::kOpen,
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
        val["encrypted"] = false;
        val["passwd"] = args.get("user_name");
    });
    addWebApiRoute(
        "/index/hook/on_stream_not_found_ffmpeg", ApiAccess::kSecret,
        AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                    const HttpResponseInvokerImp& invoker) {
            static toolkit::CachedSetting<uint16_t> rtmp_port("rtmp.port");
            static toolkit::CachedSetting<int> timeout_sec("hook.timeoutSec");
            static toolkit::CachedSetting<std::string> sample_url(kSampleHlsUrl);
            checkStreamNames(args);
            const std::string dst_url = "rtmp://127.0.0.1:" + std::to_string(rtmp_port.get()) + "/" +
                                        args.get("app") + "/" + args.get("stream") + "?vhost=" + args.get("vhost");
            // the time left of the hook's own limit, a second at least
            const int timeout_ms = std::max<int64_t>(int64_t(timeout_sec.get()) * 1000 - 500, kMinSampleTimeoutMs);
            createFFmpegSource("", sample_url.get(), dst_url, timeout_ms, false, false,
                               replyRegistered(headers, val, invoker));
        }));
    addWebApiRoute("/index/hook/on_stream_not_found", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       static toolkit::CachedSetting<std::string> sample_url(kSampleRtspUrl);
                       checkStreamNames(args);
                       mediakit::ProtocolOption option;
                       option.enable_hls = args.get("schema") == "hls";
                       option.enable_mp4 = false;
                       // retried without end, a play limit of 10 s
                       addStreamProxy(args.get("vhost"), args.get("app"), args.get("stream"), sample_url.get(), -1,
                                      option, 0, 10, replyRegistered(headers, val, invoker));
                   }));
    addJsonReceiver("/index/hook/on_stream_none_reader",
                    [](const JsonArgs&, Json::Value& val) { val["close"] = true; });
    addJsonReceiver("/index/hook/on_rtp_server_timeout", [](const JsonArgs& args, Json::Value&) {
        std::string text = styledJson(args.getArgs());
        if (text.size() > kLoggedBodyLimit) text.resize(kLoggedBodyLimit);
        TraceL << text;
    });
    addWebApiRoute("/index/hook/on_http_access", ApiAccess::kOpen,
                   SyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap&, const MapArgs&, Json::Value& val) {
                       val["err"] = "";
                       val["path"] = "";
                       val["second"] = 600;
                   }));
}
