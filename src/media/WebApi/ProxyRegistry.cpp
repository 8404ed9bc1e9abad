/*
 * Starts pull proxies, pushers and FFmpeg sources and keeps each under a string key in one of
 * three process-wide registries. The add functions derive the key and hand startEntry two lambdas,
 * one that builds the object and one that wires its callbacks and starts it. The object is stored
 * before it starts, so a failure or close reported during the start already finds the entry to
 * remove. Results flow back through a single-use reply, while erased objects are released through
 * a poller task.
 */
#include "media/WebApi/ProxyRegistry.h"

#include <atomic>
#include <cstdio>

#include "mediakit/Common/MediaClient.h"
#include "mediakit/Rtsp/RtspAuth.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/logger.h"

namespace {

using toolkit::SockException;
using Result = std::function<void(const SockException& ex)>;

// The caller's callback for one key, run at most once, whoever calls first; an object dropped
// before it reported (deleted, torn down) reports that instead of leaving its caller waiting.
class ReplyOnce {
public:
    ReplyOnce(onRegistered cb, std::string key) : _cb(std::move(cb)), _key(std::move(key)) {}
    ~ReplyOnce() { (*this)(SockException(toolkit::Err_other, "removed before its first result")); }
    void operator()(const SockException& ex) {
        // exchange returns the old value, so of two racing calls only the one that reads false
        // runs the callback; the destructor's call does nothing once a result was reported.
        if (!_called.exchange(true)) _cb(ex, _key);
    }

private:
    onRegistered _cb;
    std::string _key;
    std::atomic<bool> _called{false};
};

// Under the registry's lock: a key already present reports success at once; otherwise make()'s
// object is stored under key and start(object, on_result, on_close) starts it. A failed first
// result, the close notice and a throwing start remove the entry (only while it still holds this
// object); the caller hears the first result, or the text of what start threw.
template <typename T>
void startEntry(
    ApiRegistry<T>& registry, const std::string& key, const std::function<std::shared_ptr<T>()>& make,
    const std::function<void(T& obj, const Result& on_result, const std::function<void()>& on_close)>& start,
    const onRegistered& cb) {
    // The mutex has to be recursive: find, put and eraseIf lock it again on this thread, and so
    // does a callback that fires while start is still running.
    std::lock_guard<std::recursive_mutex> lock(registry.mutex());
    if (registry.find(key)) {
        cb(SockException(), key);
        return;
    }
    auto obj = make();
    registry.put(key, obj);
    // The callbacks compare this raw address and never dereference it. Capturing obj instead would
    // let the object own itself through its callbacks, so erasing the entry would not end it.
    const T* entry = obj.get();
    auto reply = std::make_shared<ReplyOnce>(cb, key);
    auto on_result = [&registry, key, entry, reply](const SockException& ex) {
        // The entry goes before the caller hears of the failure, so a caller that retries the same
        // key inside its callback finds it free.
        if (ex) registry.eraseIf(key, entry);
        (*reply)(ex);
    };
    auto on_close = [&registry, key, entry]() { registry.eraseIf(key, entry); };
    try {
        start(*obj, on_result, on_close);
    } catch (const std::exception& ex) {
        registry.eraseIf(key, entry);
        (*reply)(SockException(toolkit::Err_other, ex.what()));
    }
}

// The option store of a proxy: the RTP transport and, above 0.1 s, the play or push timeout.
void setClientOptions(mediakit::ClientProxy& proxy, int rtp_type, float timeout_sec) {
    proxy[mediakit::MediaClient::kRtpType] = std::to_string(rtp_type);
    // At 0.1 or less the timeout key stays untouched; 1.5 becomes "1500.000000".
    if (timeout_sec > 0.1f) {
        char ms[64];
        std::snprintf(ms, sizeof(ms), "%.6f", static_cast<double>(timeout_sec) * 1000.0);
        proxy[mediakit::MediaClient::kTimeoutMS] = ms;
    }
}

}  // namespace

void releaseLater(std::shared_ptr<void> obj) {
    if (!obj) return;
    // The task resets its captured pointer, hence mutable. A reference still held elsewhere, such
    // as one from find(), keeps the object alive past this.
    toolkit::EventPollerPool::Instance().getPoller()->async_first([obj = std::move(obj)]() mutable { obj.reset(); });
}

ApiRegistry<mediakit::PlayerProxy>& pullProxyRegistry() {
    static ApiRegistry<mediakit::PlayerProxy> registry;
    return registry;
}

ApiRegistry<mediakit::PusherProxy>& pusherRegistry() {
    static ApiRegistry<mediakit::PusherProxy> registry;
    return registry;
}

ApiRegistry<FFmpegSource>& ffmpegSourceRegistry() {
    static ApiRegistry<FFmpegSource> registry;
    return registry;
}

std::string proxyKeyOf(const std::string& vhost, const std::string& app, const std::string& stream) {
    return vhost + "/" + app + "/" + stream;
}

std::string pusherKeyOf(const std::string& schema, const std::string& vhost, const std::string& app,
                        const std::string& stream, const std::string& dst_url) {
    // Hashing keeps the URL's own slashes out of the key and its length fixed, while two targets
    // of one source still get separate entries.
    return schema + "/" + vhost + "/" + app + "/" + stream + "/" + mediakit::md5Hex(dst_url);
}

void addStreamProxy(const std::string& vhost, const std::string& app, const std::string& stream, const std::string& url,
                    int retry_count, const mediakit::ProtocolOption& option, int rtp_type, float timeout_sec,
                    const onRegistered& cb) {
    startEntry<mediakit::PlayerProxy>(
        pullProxyRegistry(), proxyKeyOf(vhost, app, stream),
        [&] { return std::make_shared<mediakit::PlayerProxy>(vhost, app, stream, option, retry_count); },
        [&](mediakit::PlayerProxy& proxy, const Result& on_result, const std::function<void()>& on_close) {
            setClientOptions(proxy, rtp_type, timeout_sec);
            // Both callbacks are set before play, so a result reported from inside it is not lost.
            proxy.setPlayCallbackOnce(on_result);
            proxy.setOnClose([on_close](const SockException&) { on_close(); });
            proxy.play(url);
        },
        cb);
}

void createPusherProxy(const std::string& schema, const std::string& vhost, const std::string& app,
                       const std::string& stream, const std::string& dst_url, int retry_count, int rtp_type,
                       float timeout_sec, const onRegistered& cb) {
    const std::string key = pusherKeyOf(schema, vhost, app, stream, dst_url);
    // The source is looked up before the registry, so a repeated request fails once the source is
    // gone, even while its pusher is still registered.
    auto source = mediakit::MediaSource::find(schema, vhost, app, stream);
    if (!source) {
        cb(SockException(toolkit::Err_other, "can not find the source stream"), key);
        return;
    }
    auto warn = [dst_url, key](const SockException& ex) {
        WarnL << "Push " << dst_url << " failed, key: " << key << ", err: " << ex.getErrCode() << "(" << ex.what()
              << ")";
    };
    startEntry<mediakit::PusherProxy>(
        pusherRegistry(), key, [&] { return std::make_shared<mediakit::PusherProxy>(source, retry_count); },
        [&](mediakit::PusherProxy& pusher, const Result& on_result, const std::function<void()>& on_close) {
            setClientOptions(pusher, rtp_type, timeout_sec);
            pusher.setPushCallbackOnce([warn, on_result](const SockException& ex) {
                if (ex) warn(ex);
                on_result(ex);
            });
            pusher.setOnClose([warn, on_close](const SockException& ex) {
                warn(ex);
                on_close();
            });
            pusher.publish(dst_url);
        },
        cb);
}

void createFFmpegSource(const std::string& ffmpeg_cmd_key, const std::string& src_url, const std::string& dst_url,
                        int timeout_ms, bool enable_hls, bool enable_mp4, const onRegistered& cb) {
    // Only dst_url forms the key: a second request with another src_url but the same target starts
    // nothing and reports success.
    startEntry<FFmpegSource>(
        ffmpegSourceRegistry(), mediakit::md5Hex(dst_url), [] { return std::make_shared<FFmpegSource>(); },
        [&](FFmpegSource& source, const Result& on_result, const std::function<void()>& on_close) {
            source.setCloseHandler(on_close);
            source.setRecordFlags(enable_hls, enable_mp4);
            source.play(ffmpeg_cmd_key, src_url, dst_url, timeout_ms, on_result);
        },
        cb);
}

// Each registry is locked on its own, so an add that runs after its registry was emptied keeps its
// entry.
void clearProxyRegistries() {
    pullProxyRegistry().clear();
    pusherRegistry().clear();
    ffmpegSourceRegistry().clear();
}
