#pragma once
// MPEG-PS muxer: every frame is one pack (pack header with SCR; on key frames also the system header
// and the stream map) followed by PES packets of at most 65,535 bytes.

#include "mediakit/Common/MediaSink.h"

#include <functional>

namespace mediakit {

class PsMuxer : public MediaSinkInterface {
public:
    // One pack per frame; key: starts with the stream map.
    using onWrite = std::function<void(const char *data, size_t len, uint64_t stamp_ms, bool key)>;

    explicit PsMuxer(onWrite cb = nullptr) : _cb(std::move(cb)) {}
    void setOnWrite(onWrite cb) { _cb = std::move(cb); }

    bool addTrack(const Track::Ptr &track) override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;

    // Largest PES payload; smaller values are for tests.
    void setMaxPesPayload(size_t bytes) { _max_pes_payload = bytes; }

private:
    struct Stream {
        CodecId codec;
        uint8_t stream_id;
        uint8_t stream_type;
    };
    void writeSystemHeader(std::string &out);
    void writePsm(std::string &out);

    onWrite _cb;
    Stream _streams[2] = {};
    size_t _count = 0;
    int _video = -1;
    int _audio = -1;
    bool _map_written = false;
    uint64_t _audio_frames = 0;
    uint8_t _psm_version = 0;
    size_t _max_pes_payload = 65535 - 13;
    std::string _buf;
};

} // namespace mediakit
