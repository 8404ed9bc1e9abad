#pragma once
// Frames from FLV tag bodies (RTMP publishers): AVC, HEVC (enhanced "hvc1" and codec id 12), AAC
// and G.711. Video leaves as Annex-B access units, AAC as raw frames for the track to wrap.
#include "mediakit/Extension/Frame.h"
#include "mediakit/Extension/Track.h"

#include <functional>
#include <string>

namespace mediakit {

class FlvDemuxer {
public:
    using onTrack = std::function<void(const Track::Ptr &track)>;
    using onFrame = std::function<void(const Frame::Ptr &frame)>;

    FlvDemuxer(onTrack track_cb, onFrame frame_cb) : _on_track(std::move(track_cb)), _on_frame(std::move(frame_cb)) {}

    // One audio (8) or video (9) tag body. Unknown codecs and malformed bodies are ignored.
    void inputTag(uint8_t type, uint32_t dts, const std::string &body);

private:
    void inputVideo(uint32_t dts, const std::string &body);
    void inputAudio(uint32_t dts, const std::string &body);
    void videoFrame(CodecId codec, uint32_t dts, int32_t cts, bool key, const char *data, size_t size);

    onTrack _on_track;
    onFrame _on_frame;
    Track::Ptr _video;
    Track::Ptr _audio;
    std::string _video_config; // parameter sets of the last sequence header, for the next picture
};

} // namespace mediakit
