#include "media/WebApi/ProxyRegistry.h"

#include <atomic>

#include "mediakit/Rtsp/RtspAuth.h"
#include "toolkit/Poller/TaskExecutor.h"

namespace {

// Runs cb at most once, whoever calls first.
onRegistered once(const onRegistered& cb) {
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, cb](const toolkit::SockException& ex, const std::string& key) {
        if (!called->exchange(true)) cb(ex, key);
    };
}

}  // namespace

void releaseLater(std::shared_ptr<void> obj) {
    if (!obj) return;
    toolkit::EventPollerPool::Instance().getPoller()->async_first([obj = std::move(obj)]() mutable { obj.reset(); });
}

ApiRegistry<FFmpegSource>& ffmpegSourceRegistry() {
    static ApiRegistry<FFmpegSource> registry;
    return registry;
}

void createFFmpegSource(const std::string& ffmpeg_cmd_key, const std::string& src_url, const std::string& dst_url,
                        int timeout_ms, bool enable_hls, bool enable_mp4, const onRegistered& cb) {
    const std::string key = mediakit::md5Hex(dst_url);
    auto& registry = ffmpegSourceRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex());
    if (registry.find(key)) {
        cb(toolkit::SockException(), key);
        return;
    }
    auto source = std::make_shared<FFmpegSource>();
    registry.put(key, source);
    const FFmpegSource* entry = source.get();
    source->setCloseHandler([key, entry]() { ffmpegSourceRegistry().eraseIf(key, entry); });
    source->setRecordFlags(enable_hls, enable_mp4);
    const auto reply = once(cb);
    try {
        source->play(ffmpeg_cmd_key, src_url, dst_url, timeout_ms,
                     [key, entry, reply](const toolkit::SockException& ex) {
                         if (ex) ffmpegSourceRegistry().eraseIf(key, entry);
                         reply(ex, key);
                     });
    } catch (const std::exception& ex) {
        registry.eraseIf(key, entry);
        reply(toolkit::SockException(toolkit::Err_other, ex.what()), key);
    }
}

void clearProxyRegistries() { ffmpegSourceRegistry().clear(); }
