/*
 * Keeps the configured origin patterns as a shared list and pulls a missing stream from those
 * origins in turn. watchOriginUrls has to run first: until then originUrls gives an empty list. A
 * reload swaps in a new list and leaves the old one untouched, so a pull under way ends on the
 * list it began with. pullStreamFromOrigin builds the URL, starts a proxy and, from the result
 * callback, calls itself for the next origin until one succeeds or each has failed.
 */
#include "media/WebHook/OriginPull.h"

#include <mutex>

#include "media/WebApi/ApiChecks.h"
#include "media/WebApi/ProxyRegistry.h"
#include "media/WebHook/WebHook.h"
#include "mediakit/Common/ProtocolOption.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

// Must come first in the query: the listener for missing streams tests only the start of the
// params.
const char kEdgeMarker[] = "edge=1";

// Atomic, so that requests arriving on different threads each take a number of their own.
std::atomic<uint8_t> originStartIndex{0};

namespace {

// The pattern with its "%s" filled from args; false for another conversion or a different count.
bool fillPattern(const std::string& pattern, const std::vector<std::string>& args, std::string& out) {
    // Cleared first; after a false return it may hold part of the text and must not be used.
    out.clear();
    size_t used = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out.push_back(pattern[i]);
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out.push_back('%');
        } else if (i + 1 < pattern.size() && pattern[i + 1] == 's' && used < args.size()) {
            out += args[used++];
        } else {
            return false;
        }
        // Steps over the second character of the pair; the loop steps over the first.
        ++i;
    }
    // A pattern with too few "%s" fails too.
    return used == args.size();
}

// Guards the list and the text below, which change together.
std::mutex origin_mutex;
// Starts as an empty list, not null, so readers can dereference it before the setting has been
// taken.
std::shared_ptr<const std::vector<std::string>> origin_urls = std::make_shared<std::vector<std::string>>();
// The text the list was made from. Its address also serves as the tag of the reload listener.
std::string origin_text;

// Replaces the cached list when the setting's text changed; a pattern that cannot be filled is
// named in a warning (its pulls fail).
void takeOriginUrls(bool log) {
    const std::string text = toolkit::mINI::Instance().get(Cluster::kOriginUrl);
    auto list = std::make_shared<const std::vector<std::string>>(splitOriginUrls(text));
    {
        std::lock_guard<std::mutex> lock(origin_mutex);
        // A reload that leaves this setting alone keeps the list and repeats no warnings.
        if (text == origin_text) return;
        origin_text = text;
        origin_urls = list;
    }
    if (log) InfoL << "reload config:" << Cluster::kOriginUrl << "=" << text;
    std::string filled;
    for (const auto& pattern : *list) {
        if (!fillPattern(pattern, {"app", "stream"}, filled)) {
            WarnL << "origin url pattern needs exactly two \"%s\" and no other conversion: " << pattern;
        }
    }
}

}  // namespace

std::vector<std::string> splitOriginUrls(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The <= lets the piece behind a final ";" be looked at, and start passes the size after the
    // last piece, which ends the loop. " a ;;b" gives "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        const auto first = piece.find_first_not_of(" \r\n\t");
        if (first != std::string::npos) {
            out.push_back(piece.substr(first, piece.find_last_not_of(" \r\n\t") - first + 1));
        }
        start = end + 1;
    }
    return out;
}

std::string getPullUrl(const std::string& pattern, const mediakit::MediaInfo& info) {
    std::string url;
    // The names are checked before they enter the URL, and an empty result tells the caller to
    // treat this origin as failed.
    if (!urlNameAccepted(info.app) || !urlNameAccepted(info.stream) || !fillPattern(pattern, {info.app, info.stream}, url)) {
        WarnL << "get origin url failed, origin_fmt:" << pattern;
        return "";
    }
    // For vhost "v" and params "t=1" the tail is "?edge=1&vhost=v&t=1".
    return url + "?" + kEdgeMarker + "&vhost=" + info.vhost + "&" + info.params;
}

std::shared_ptr<const std::vector<std::string>> originUrls() {
    // The lock covers only the copy of the pointer; the list behind it is const and can be read
    // without it.
    std::lock_guard<std::mutex> lock(origin_mutex);
    return origin_urls;
}

void watchOriginUrls() {
    static std::once_flag once;
    // Once per process, even when the hooks are installed again. The listener has its own tag, so
    // teardownWebHook does not remove it and reloads are still followed.
    std::call_once(once, [] {
        takeOriginUrls(false);
        toolkit::NoticeCenter::Instance().addListener(&origin_text, toolkit::kBroadcastReloadConfig,
                                                      [] { takeOriginUrls(true); });
    });
}

// urls must not be empty, as its size is used as a divisor. failed_cnt is the number of origins
// that failed before this attempt, 0 for a new pull.
void pullStreamFromOrigin(std::shared_ptr<const std::vector<std::string>> urls, size_t index, size_t failed_cnt,
                          const mediakit::MediaInfo& info, const std::function<void()>& close_player) {
    static toolkit::CachedSetting<double> timeout_sec(Cluster::kTimeoutSec);
    static toolkit::CachedSetting<int> retry_count(Cluster::kRetryCount);
    // The modulo lets index run past the end: with three origins, 255 starts at the first and 256
    // goes on with the second.
    const std::string url = getPullUrl((*urls)[index % urls->size()], info);
    // 15 seconds over three origins leaves 5 for each, so the whole round keeps to the configured
    // time.
    const double origin_timeout_sec = timeout_sec.get() / double(urls->size());
    InfoL << "pull stream from origin, failed_cnt: " << failed_cnt << ", timeout_sec: " << origin_timeout_sec
          << ", url: " << url;
    // Everything is captured by value, since the result may come after this function has returned.
    auto on_result = [urls, index, failed_cnt, info, close_player, url](const toolkit::SockException& ex,
                                                                          const std::string&) {
        if (!ex) return;
        // With three origins the failures arrive with failed_cnt 0, 1 and 2; at 2 the sum equals
        // the size and the round ends.
        if (failed_cnt + 1 == urls->size()) {
            WarnL << "pull stream from origin final failed: " << url;
            close_player();
            return;
        }
        pullStreamFromOrigin(urls, index + 1, failed_cnt + 1, info, close_player);
    };
    if (url.empty()) {
        // no proxy for a pattern that could not be filled: the origin failed
        on_result(toolkit::SockException(toolkit::Err_other, "bad origin url"), "");
        return;
    }
    mediakit::ProtocolOption option;
    // A player waiting for HLS is served only if the pulled stream is also turned into HLS, so the
    // request overrides a setting that has it off.
    option.enable_hls = option.enable_hls || info.schema == "hls";
    // Pulled copies are not recorded here, whatever the configured default says.
    option.enable_mp4 = false;
    addStreamProxy(info.vhost, info.app, info.stream, url, retry_count.get(), option, 0, float(origin_timeout_sec),
                   on_result);
}
