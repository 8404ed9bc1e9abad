/*
 * Builds a stream's options in two layers: the configured settings first, then the caller's
 * arguments on top. Both argument constructors delegate to the default one and pass a lookup
 * function to the shared loader, which overwrites only the fields it finds text for. The remaining
 * methods answer questions by protocol name or recorder number, so callers need not know the
 * individual switches.
 */
#include "mediakit/Common/ProtocolOption.h"

#include "mediakit/Common/config.h"
#include "toolkit/Util/Config.h"

namespace mediakit {

namespace {

using toolkit::CachedSetting;

template <typename T>
T setting(const char *key) {
    // one cached copy per key, refreshed on configuration reload
    static std::map<std::string, std::unique_ptr<CachedSetting<T>>> cache;
    static std::mutex mtx;
    std::lock_guard<std::mutex> lck(mtx);
    auto &slot = cache[key];
    if (!slot) {
        // Runs before a new cache entry is made, so the defaults are registered by the time the
        // setting is first read.
        registerDefaultConfig();
        slot = std::make_unique<CachedSetting<T>>(std::string("protocol.") + key);
    }
    return slot->get();
}

} // namespace

ProtocolOption::ProtocolOption() {
    modify_stamp = setting<bool>("modify_stamp");
    enable_audio = setting<bool>("enable_audio");
    add_mute_audio = setting<bool>("add_mute_audio");
    continue_push_ms = setting<uint32_t>("continue_push_ms");
    enable_hls = setting<bool>("enable_hls");
    enable_ky = setting<bool>("enable_ky");
    enable_mp4 = setting<bool>("enable_mp4");
    enable_rtsp = setting<bool>("enable_rtsp");
    enable_rtmp = setting<bool>("enable_rtmp");
    enable_ts = setting<bool>("enable_ts");
    enable_fmp4 = setting<bool>("enable_fmp4");
    hls_demand = setting<bool>("hls_demand");
    rtsp_demand = setting<bool>("rtsp_demand");
    rtmp_demand = setting<bool>("rtmp_demand");
    ts_demand = setting<bool>("ts_demand");
    fmp4_demand = setting<bool>("fmp4_demand");
    mp4_as_player = setting<bool>("mp4_as_player");
    mp4_max_second = setting<uint32_t>("mp4_max_second");
    mp4_save_path = setting<std::string>("mp4_save_path");
    hls_save_path = setting<std::string>("hls_save_path");
}

// The delegated constructor has filled every field before load runs, so an absent key keeps its
// configured value.
ProtocolOption::ProtocolOption(const std::map<std::string, std::string> &args) : ProtocolOption() {
    load([&](const std::string &key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

ProtocolOption::ProtocolOption(const toolkit::mINI_basic &args) : ProtocolOption() {
    load([&](const std::string &key) -> std::optional<std::string> {
        auto v = args.find(key);
        if (!v) {
            return std::nullopt;
        }
        return std::string(*v);
    });
}

bool ProtocolOption::enabled(const std::string &protocol) const {
    if (protocol == "rtmp") return enable_rtmp;
    if (protocol == "rtsp") return enable_rtsp;
    if (protocol == "ts") return enable_ts;
    if (protocol == "fmp4") return enable_fmp4;
    // A protocol without a switch here is let through, so a newly registered output works without
    // a change to this method.
    return true;
}

bool ProtocolOption::onDemand(const std::string &protocol) const {
    if (protocol == "rtmp") return rtmp_demand;
    if (protocol == "rtsp") return rtsp_demand;
    if (protocol == "ts") return ts_demand;
    if (protocol == "fmp4") return fmp4_demand;
    if (protocol == "hls") return hls_demand;
    // An unknown protocol counts as not on demand, so it muxes whether or not it has readers.
    return false;
}

bool ProtocolOption::recorderEnabled(int kind) const {
    switch (kind) {
        case 0:
            return enable_hls;
        case 1:
            return enable_mp4;
        case 99:
            return enable_ky;
        // Unlike enabled(), an unknown number means no, so a recorder kind without a switch does
        // not start by itself.
        default:
            return false;
    }
}

ProtocolOption::RingSize ProtocolOption::ringSize(const std::string &protocol) const {
    // These two rings get half the sizes of the others, both behind the key packet and in total.
    if (protocol == "ts" || protocol == "frame") return {256, 4096};
    return {512, 8192};
}

void ProtocolOption::load(const std::function<std::optional<std::string>(const std::string &)> &get) {
    auto put = [&](const char *key, auto &field) {
        auto text = get(key);
        // Empty text counts as absent, so an argument cannot clear a path. With enable_mp4 "1" and
        // hls_save_path "", recording is switched on while the path keeps its configured value.
        if (!text || text->empty()) {
            return;
        }
        using T = std::decay_t<decltype(field)>;
        // The target field picks the conversion, so each key below is parsed as the type of its
        // own member. A new option needs a line here as well as in the default constructor, or
        // arguments for it are ignored.
        field = toolkit::variant(*text).as<T>();
    };
    put("modify_stamp", modify_stamp);
    put("enable_audio", enable_audio);
    put("add_mute_audio", add_mute_audio);
    put("continue_push_ms", continue_push_ms);
    put("enable_hls", enable_hls);
    put("enable_ky", enable_ky);
    put("enable_mp4", enable_mp4);
    put("enable_rtsp", enable_rtsp);
    put("enable_rtmp", enable_rtmp);
    put("enable_ts", enable_ts);
    put("enable_fmp4", enable_fmp4);
    put("hls_demand", hls_demand);
    put("rtsp_demand", rtsp_demand);
    put("rtmp_demand", rtmp_demand);
    put("ts_demand", ts_demand);
    put("fmp4_demand", fmp4_demand);
    put("mp4_max_second", mp4_max_second);
    put("mp4_as_player", mp4_as_player);
    put("mp4_save_path", mp4_save_path);
    put("hls_save_path", hls_save_path);
}

} // namespace mediakit
