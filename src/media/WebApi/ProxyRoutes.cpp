// Pull proxies, pushers and FFmpeg sources: add, delete, inspect.
#include <climits>

#include "media/WebApi/ApiChecks.h"
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/ProxyRegistry.h"
#include "media/WebApi/WebApi.h"

using mediakit::HttpResponseInvokerImp;
using mediakit::StrCaseMap;
using toolkit::SockInfo;

namespace {

// A URL that reaches ffmpeg or a proxy, or -300.
std::string mediaUrlArg(const MapArgs& args, const std::string& name) {
    std::string url = args.get(name);
    if (!mediaUrlAccepted(url)) {
        throw InvalidArgsException("\"" + name + "\" must be an rtsp(s), rtmp(s), http(s) or srt URL");
    }
    return url;
}

// The answer of a delete route: whether an entry went.
template <typename T>
void deleteEntry(const std::string& route, ApiRegistry<T>& registry, SockInfo& sender, const MapArgs& args,
                 Json::Value& val) {
    checkApiSecret(sender, args);
    checkRequiredArgs(route, args);
    val["data"]["flag"] = registry.erase(args.get("key"));
}

}  // namespace

void installProxyRoutes() {
    addWebApiRoute("/index/api/addFFmpegSource",
                   AsyncApiHandler<ArgsMap>([](SockInfo& sender, StrCaseMap& headers, const MapArgs& args,
                                               Json::Value& val, const HttpResponseInvokerImp& invoker) {
                       checkApiSecret(sender, args);
                       checkRequiredArgs("/index/api/addFFmpegSource", args);
                       const std::string src_url = mediaUrlArg(args, "src_url");
                       const std::string dst_url = mediaUrlArg(args, "dst_url");
                       // only a command template may be named, no other setting
                       const std::string cmd_key = args.get("ffmpeg_cmd_key");
                       if (!cmd_key.empty() && cmd_key.rfind("ffmpeg.cmd", 0) != 0) {
                           throw InvalidArgsException("\"ffmpeg_cmd_key\" must name an ffmpeg.cmd setting");
                       }
                       const auto timeout_ms = static_cast<int>(rangedArg(args, "timeout_ms", INT_MIN, INT_MAX));
                       createFFmpegSource(cmd_key, src_url, dst_url, timeout_ms, args["enable_hls"].as<int>() != 0,
                                          args["enable_mp4"].as<int>() != 0, replyRegistered(headers, val, invoker));
                   }));
    addWebApiRoute("/index/api/delFFmpegSource",
                   SyncApiHandler<ArgsMap>([](SockInfo& sender, StrCaseMap&, const MapArgs& args, Json::Value& val) {
                       deleteEntry("/index/api/delFFmpegSource", ffmpegSourceRegistry(), sender, args, val);
                   }));
}
