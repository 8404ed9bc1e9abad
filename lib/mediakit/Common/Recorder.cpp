#include "mediakit/Common/Recorder.h"

#include "toolkit/Util/Config.h"
#include "toolkit/Util/util.h"

#include <map>
#include <mutex>
#include <stdexcept>

using namespace toolkit;

namespace mediakit {

namespace {

std::mutex g_mtx;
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
        registerDefaultConfig();
        slot = std::make_unique<CachedSetting<T>>(key);
    }
    return slot->get();
}

} // namespace

std::string absolutePath(const std::string &path, const std::string &base_in) {
    std::string base = base_in;
    auto dir = exeDir();
    if (!dir.empty() && dir.back() != '/') {
        dir.push_back('/');
    }
    if (base.empty()) {
        base = dir;
    } else if (base[0] == '.') {
        base = dir + base;
    }
    if (path.empty()) {
        return base;
    }
    if (base.back() != '/') {
        base.push_back('/');
    }
    // resolve "." and ".." of the base itself (they may go up from the executable's directory)
    std::vector<std::string> parts;
    for (auto &p : split(base, "/")) {
        if (p.empty() || p == ".") {
            continue;
        }
        if (p == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(p);
    }
    std::string root = base[0] == '/' ? "/" : "";
    for (auto &p : parts) {
        root += p + "/";
    }
    std::string out = root;
    size_t depth = 0;
    for (auto &p : split(path, "/")) {
        if (p.empty() || p == ".") {
            continue;
        }
        if (p == "..") {
            if (!depth) {
                return root; // never above the base
            }
            out.resize(out.rfind('/', out.size() - 2) + 1);
            --depth;
            continue;
        }
        out += p + "/";
        ++depth;
    }
    if (path.back() != '/' && out.size() > root.size()) {
        out.pop_back();
    }
    return out;
}

std::string Recorder::getRecordPath(type kind, const MediaTuple &tuple, const std::string &customized_path) {
    bool vhost = cached<bool>(General::kEnableVhost);
    switch (kind) {
    case type_hls: {
        std::string rel = (vhost ? tuple.vhost + "/" : "") + tuple.app + "/" + tuple.stream + "/hls.m3u8";
        return absolutePath(rel, customized_path.empty() ? cached<std::string>("protocol.hls_save_path") : customized_path);
    }
    case type_mp4: {
        std::string rel = (vhost ? tuple.vhost + "/" : "") + cached<std::string>("record.appName") + "/" + tuple.app + "/" +
                          tuple.stream + "/";
        return absolutePath(rel, customized_path.empty() ? cached<std::string>("protocol.mp4_save_path") : customized_path);
    }
    case type_ky:
        return absolutePath(tuple.stream,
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
        factory = it->second;
    }
    return factory(tuple, option);
}

void Recorder::registerFactory(type kind, Factory factory) {
    std::lock_guard<std::mutex> lck(g_mtx);
    recorderFactories()[kind] = std::move(factory);
}

} // namespace mediakit
