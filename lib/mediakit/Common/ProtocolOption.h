#pragma once
// Per-stream protocol switches, read from the "protocol." settings.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace toolkit {
class mINI_basic;
}

namespace mediakit {

class ProtocolOption {
public:
    // Every field from its "protocol." setting; ky_save_path stays empty.
    ProtocolOption();
    // The defaults, then each known argument that is present and not empty.
    explicit ProtocolOption(const std::map<std::string, std::string> &args);
    explicit ProtocolOption(const toolkit::mINI_basic &args);

    // Whether a stream gets the output of a protocol ("rtmp", "rtsp", "ts", "fmp4"; others: yes).
    bool enabled(const std::string &protocol) const;
    // Whether the output of a protocol muxes only while it has readers.
    bool onDemand(const std::string &protocol) const;
    // Whether a stream's muxer starts with a recorder of a kind (0 HLS, 1 MP4, 99 archive).
    bool recorderEnabled(int kind) const;

    // A fan-out ring: packets kept in front of the last key packet for readers a little behind, and
    // packets kept at the most (see RingBuffer::create).
    struct RingSize {
        size_t max_behind;
        size_t max_cache;
    };
    // The ring of a protocol's output, or of the stream muxer's frames ("frame").
    RingSize ringSize(const std::string &protocol) const;

    bool modify_stamp = false;
    bool enable_audio = true;
    bool add_mute_audio = true;
    uint32_t continue_push_ms = 15000;
    bool enable_hls = false;
    bool enable_ky = false;
    bool enable_mp4 = false;
    bool enable_rtsp = true;
    bool enable_rtmp = true;
    bool enable_ts = true;
    bool enable_fmp4 = true;
    bool hls_demand = false;
    bool rtsp_demand = false;
    bool rtmp_demand = false;
    bool ts_demand = false;
    bool fmp4_demand = false;
    bool mp4_as_player = false;
    size_t mp4_max_second = 3600;
    std::string mp4_save_path = "./www";
    std::string hls_save_path = "./www";
    std::string ky_save_path;

private:
    void load(const std::function<std::optional<std::string>(const std::string &)> &get);
};

} // namespace mediakit
