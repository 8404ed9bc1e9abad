// Pull proxies, pushers and FFmpeg sources: add, delete, inspect.
#include <climits>

#include "media/WebApi/ApiChecks.h"
#include "media/WebApi/ApiRoutes.h"
#include "media/WebApi/ProxyRegistry.h"
#include "media/WebApi/WebApi.h"
#include "toolkit/Util/logger.h"

using mediakit::HttpResponseInvokerImp;
using mediakit::StrCaseMap;
using toolkit::SockInfo;

namespace {

// A URL that reaches ffmpeg or a proxy, or -300.
std::string mediaUrlArg(const MapArgs& args, const std::string& name) {
    // Routes call this before they touch a registry, so a refused URL leaves nothing started; an
    // accepted one is returned unchanged.
    std::string url = args.get(name);
    if (!mediaUrlAccepted(url)) {
        throw InvalidArgsException("\"" + name + "\" must be an rtsp(s), rtmp(s), http(s) or srt URL");
    }
    return url;
}

// "retry_count": -1 (without end) when absent or empty.
int retryCountArg(const MapArgs& args) {
    // Emptiness is tested first so that an explicit "0" stays 0 and only a missing value turns
    // into -1. The bounds are those of int, so the cast loses nothing.
    return args["retry_count"].empty() ? -1 : static_cast<int>(rangedArg(args, "retry_count", INT_MIN, INT_MAX));
}

// "timeout_sec" of a proxy: a day at most.
float timeoutSecArg(const MapArgs& args) { return static_cast<float>(rangedNumberArg(args, "timeout_sec", 0, 86400)); }

// A delete route: whether the entry under "key" went.
template <typename T>
SyncApiHandler<ArgsMap> deleteEntry(ApiRegistry<T>& registry) {
    return [&registry](SockInfo&, StrCaseMap&, const MapArgs& args, Json::Value& val) {
        // An unknown key is no error, it answers false. True means the entry is gone; the object
        // itself is let go in the poller task of releaseLater.
        val["data"]["flag"] = registry.erase(args.get("key"));
    };
}

// getProxyInfo and getProxyPusherInfo: the figures of the entry under "key" (-500 with not_found):
// status, live seconds and, under count_name, how often it started again.
template <typename T, typename Count>
AsyncApiHandler<ArgsMap> entryFigures(ApiRegistry<T>& registry, const char* not_found, const char* count_name,
                                      Count count) {
    // not_found and count_name are kept as bare pointers and read at each request, long after
    // installation, so they must be string literals or live as long.
    return [&registry, not_found, count_name, count](SockInfo&, StrCaseMap& headers, const MapArgs& args,
                                                     Json::Value& val, const HttpResponseInvokerImp& invoker) {
        // The shared pointer keeps the object alive while its figures are read, even if a delete
        // route removes the entry meanwhile.
        auto entry = registry.find(args.get("key"));
        if (!entry) {
            throw ApiRetException(not_found, kApiNotFound);
        }
        val["data"]["status"] = entry->getStatus();
        val["data"]["liveSecs"] = Json::UInt64(entry->getLiveSecs());
        // count hides the one difference between the kinds: a puller and a pusher name this getter
        // differently.
        val["data"][count_name] = Json::UInt64(count(*entry));
        replyApiJson(val, headers, invoker);
    };
}

}  // namespace

void installProxyRoutes() {
    // The add routes are asynchronous because the first play or push result decides the answer;
    // deletes finish within the call.
    addWebApiRoute("/index/api/addStreamProxy", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       const std::string url = mediaUrlArg(args, "url");
                       // The names are checked before they become part of the registry key.
                       checkStreamNames(args);
                       // The arguments are all evaluated before the call, so one that throws
                       // leaves no proxy registered. The reply runs when play reports, or at once
                       // for a key already present.
                       addStreamProxy(args.get("vhost"), args.get("app"), args.get("stream"), url, retryCountArg(args),
                                      protocolOptionFromArgs(args),
                                      static_cast<int>(rangedArg(args, "rtp_type", INT_MIN, INT_MAX)),
                                      timeoutSecArg(args), replyRegistered(headers, val, invoker));
                   }));
    addWebApiRoute("/index/api/delStreamProxy", ApiAccess::kSecret, deleteEntry(pullProxyRegistry()));
    addWebApiRoute("/index/api/addStreamPusherProxy", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       const std::string dst_url = mediaUrlArg(args, "dst_url");
                       createPusherProxy(args.get("schema"), args.get("vhost"), args.get("app"), args.get("stream"),
                                         dst_url, retryCountArg(args),
                                         static_cast<int>(rangedArg(args, "rtp_type", INT_MIN, INT_MAX)),
                                         timeoutSecArg(args),
                                         [dst_url, reply = replyRegistered(headers, val, invoker)](
                                             const toolkit::SockException& ex, const std::string& key) {
                                             // dst_url is captured by value because the result can
                                             // arrive after the handler has returned. A key
                                             // already present counts as success and is logged
                                             // too.
                                             if (!ex) InfoL << "Publish success, please play with player:" << dst_url;
                                             reply(ex, key);
                                         });
                   }));
    // Expects the key that createPusherProxy hands to its callback, which ends in a hash of the
    // target URL and not in the URL itself.
    addWebApiRoute("/index/api/delStreamPusherProxy", ApiAccess::kSecret, deleteEntry(pusherRegistry()));
    addWebApiRoute("/index/api/addFFmpegSource", ApiAccess::kSecret,
                   AsyncApiHandler<ArgsMap>([](SockInfo&, StrCaseMap& headers, const MapArgs& args, Json::Value& val,
                                               const HttpResponseInvokerImp& invoker) {
                       const std::string src_url = mediaUrlArg(args, "src_url");
                       const std::string dst_url = mediaUrlArg(args, "dst_url");
                       // only a command template may be named, no other setting
                       const std::string cmd_key = args.get("ffmpeg_cmd_key");
                       // rfind with position 0 only looks at the start, so this is a prefix test:
                       // "ffmpeg.cmd_low" passes, "my.ffmpeg.cmd" throws. An empty name passes
                       // through as it is.
                       if (!cmd_key.empty() && cmd_key.rfind("ffmpeg.cmd", 0) != 0) {
                           throw InvalidArgsException("\"ffmpeg_cmd_key\" must name an ffmpeg.cmd setting");
                       }
                       // The range starts at 1, so a time-out of 0 is refused here.
                       const auto timeout_ms = static_cast<int>(rangedArg(args, "timeout_ms", 1, INT_MAX));
                       createFFmpegSource(cmd_key, src_url, dst_url, timeout_ms,
                                          switchArg(args, "enable_hls"),
                                          switchArg(args, "enable_mp4"),
                                          replyRegistered(headers, val, invoker));
                   }));
    addWebApiRoute("/index/api/delFFmpegSource", ApiAccess::kSecret, deleteEntry(ffmpegSourceRegistry()));
    // The figures are looked up by vhost/app/stream; the generic lambda takes its parameter type
    // from the registry's entries.
    addWebApiRoute("/index/api/getProxyInfo", ApiAccess::kSecret,
                   entryFigures(pullProxyRegistry(), "can not find the proxy", "rePullCount",
                                [](const auto& proxy) { return proxy.getRePullCount(); }));
    addWebApiRoute("/index/api/getProxyPusherInfo", ApiAccess::kSecret,
                   entryFigures(pusherRegistry(), "can not find pusher", "rePublishCount",
                                [](const auto& pusher) { return pusher.getRePublishCount(); }));
}
