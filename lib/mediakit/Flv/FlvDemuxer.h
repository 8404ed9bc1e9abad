#pragma once
// Frames from FLV tag bodies (RTMP and HTTP-FLV): AVC, HEVC (enhanced "hvc1" and codec id 12), AAC
// and G.711. Video leaves as Annex-B access units, AAC as raw frames for the track to wrap. The
// metadata tells how many tracks to wait for: once they are all there, tracks_done runs (without
// metadata the sink times its track list out by itself).
#include "mediakit/Extension/Frame.h"
#include "mediakit/Extension/Track.h"

#include <functional>
#include <string>

namespace mediakit {

class FlvDemuxer {
public:
    using onTrack = std::function<void(const Track::Ptr &track)>;
    using onFrame = std::function<void(const Frame::Ptr &frame)>;

    FlvDemuxer(onTrack track_cb, onFrame frame_cb, std::function<void()> tracks_done = nullptr)
        : _on_track(std::move(track_cb)), _on_frame(std::move(frame_cb)), _tracks_done(std::move(tracks_done)) {}

    // One audio (8), video (9) or script data (18) tag body. Unknown codecs and malformed bodies
    // are ignored.
    void inputTag(uint8_t type, uint32_t dts, const std::string &body);

    // The tracks an "onMetaData" script body (with or without "@setDataFrame" in front) announces;
    // -1 when the body is no metadata or cannot be read.
    static int metadataTrackCount(const std::string &body);

private:
    void inputVideo(uint32_t dts, const std::string &body);
    void inputAudio(uint32_t dts, const std::string &body);
    void addTrack(const Track::Ptr &track);
    void checkTracksDone();
    void videoFrame(CodecId codec, uint32_t dts, int32_t cts, bool key, const char *data, size_t size);

    onTrack _on_track;
    onFrame _on_frame;
    std::function<void()> _tracks_done;
    int _expected_tracks = -1;
    int _added_tracks = 0;
    bool _done = false;
    Track::Ptr _video;
    Track::Ptr _audio;
    std::string _video_config;  // parameter sets of the last sequence header, for the next picture
};

}  // namespace mediakit
