#pragma once
// MPEG-TS muxer: PAT/PMT, one PES per frame, PCR, continuity counters. Key frames (and, without
// video, the first frame and every 40th) start with PAT and PMT.

#include "mediakit/Common/MediaSink.h"

#include <functional>

namespace mediakit {

class TsMuxer : public MediaSinkInterface {
public:
    // A whole number of 188-byte packets for one frame; key = the output may be started here.
    using onWrite = std::function<void(const char *data, size_t len, uint64_t dts_ms, bool key)>;

    // What the muxer carries. G.711 has no stream type of ISO/IEC 13818-1: it goes in user-private
    // types (0x90, 0x91) that the node's own readers know but common players do not, and they probe
    // such a stream for many seconds before showing a picture. Outputs for players carry only
    // codecs with a standard stream type and leave G.711 audio out; the archive carries every one.
    enum class Carries { Every, StandardTypes };

    explicit TsMuxer(Carries carries = Carries::Every) : _carries(carries) {}
    void setOnWrite(onWrite cb) { _cb = std::move(cb); }

    bool addTrack(const Track::Ptr &track) override;
    void resetTracks() override;
    // Muxes into a buffer of its own and hands it to the onWrite callback.
    bool inputFrame(const Frame::Ptr &frame) override;
    // Appends the frame's packets to out instead; false when the frame is not muxed (nothing is
    // appended then). key as for onWrite.
    bool inputFrame(const Frame &frame, std::string &out, bool &key);
    // Bytes a frame of frame_size takes at the most, tables included.
    static size_t maxOutputSize(size_t frame_size);

private:
    struct Stream {
        CodecId codec;
        uint16_t pid;
        uint8_t stream_type;
        uint8_t cc = 0;
    };
    void writeTables(std::string &out);
    void writePes(std::string &out, Stream &st, const Frame &frame, bool key);
    void writeSection(std::string &out, uint16_t pid, uint8_t &cc, const std::string &section);

    Carries _carries;
    onWrite _cb;
    Stream *_video = nullptr;
    Stream *_audio = nullptr;
    Stream _streams[2] = {};
    size_t _stream_count = 0;
    uint8_t _pat_cc = 0;
    uint8_t _pmt_cc = 0;
    uint64_t _frames = 0;
    bool _tables_written = false;
    std::string _buf;
};

} // namespace mediakit
