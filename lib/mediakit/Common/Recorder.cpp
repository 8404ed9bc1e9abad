/*
 * Works out where a recording is written and makes the recorder for a kind. Factories enter a
 * shared map through registerFactory and createRecorder looks them up there, both under g_mtx,
 * while getRecordPath touches only settings, through a cache with its own lock.
 */
#include "mediakit/Common/Recorder.h"

#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/util.h"

#include <map>
#include <mutex>
#include <stdexcept>

using namespace toolkit;

namespace mediakit {

namespace {

std::mutex g_mtx;
// The function-local map is built on first use, so a registration made during another file's
// static initialisation finds it ready. Callers must hold g_mtx.
std::map<int, Recorder::Factory> &recorderFactories() {
    static std::map<int, Recorder::Factory> map;
    return map;
}

template <typename T>
T cached(const std::string &key) {
    static std::mutex mtx;
    static std::map<std::string, std::unique_ptr<CachedSetting<T>>> cache;
    std::lock_guard<std::mutex> lck(mtx);
    auto &slot = cache[key];
    if (!slot) {
        // Puts the defaults in before the setting is first looked up, whatever ran earlier.
        registerDefaultConfig();
        slot = std::make_unique<CachedSetting<T>>(key);
    }
    return slot->get();
}

} // namespace

std::string Recorder::getRecordPath(type kind, const MediaTuple &tuple, const std::string &customized_path) {
    bool vhost = cached<bool>(General::kEnableVhost);
    switch (kind) {
    case type_hls: {
        // With vhost off, app live and stream cam give live/cam/hls.m3u8.
        std::string rel = (vhost ? tuple.vhost + "/" : "") + tuple.app + "/" + tuple.stream + "/hls.m3u8";
        return File::absolutePath(rel, customized_path.empty() ? cached<std::string>("protocol.hls_save_path") : customized_path);
    }
    case type_mp4: {
        std::string rel = (vhost ? tuple.vhost + "/" : "") + cached<std::string>("record.appName") + "/" + tuple.app + "/" +
                          tuple.stream + "/";
        return File::absolutePath(rel, customized_path.empty() ? cached<std::string>("protocol.mp4_save_path") : customized_path);
    }
    case type_ky:
        return File::absolutePath(tuple.stream,
                            customized_path.empty() ? cached<std::string>("protocol.ky_save_path") : customized_path);
    default: return "";
    }
}

MediaSinkInterface::Ptr Recorder::createRecorder(type kind, const MediaTuple &tuple, const ProtocolOption &option) {
    if (kind != type_hls && kind != type_mp4 && kind != type_ky) {
        throw std::invalid_argument("未知的录制类型");
    }
    Factory factory;
    {
        std::lock_guard<std::mutex> lck(g_mtx);
        auto it = recorderFactories().find(kind);
        if (it == recorderFactories().end()) {
            return nullptr;
        }
        // Copied so that the factory runs after the lock is released; one that calls
        // registerFactory would otherwise deadlock on g_mtx.
        factory = it->second;
    }
    return factory(tuple, option);
}

void Recorder::registerFactory(type kind, Factory factory) {
    std::lock_guard<std::mutex> lck(g_mtx);
    // A second registration for a kind replaces the first.
    recorderFactories()[kind] = std::move(factory);
}

} // namespace mediakit
