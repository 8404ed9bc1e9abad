#pragma once
// FLV tags from frames: H.264 (AVC), H.265 (enhanced form, FourCC "hvc1"), AAC and G.711.
// Shared by RTMP (tag bodies become messages) and HTTP-FLV (tags go into an FLV stream).
#include "mediakit/Extension/Frame.h"
#include "mediakit/Extension/Track.h"

#include <functional>
#include <string>
#include <vector>

namespace mediakit {

enum FlvTagType : uint8_t { kFlvAudio = 8, kFlvVideo = 9, kFlvScript = 18 };

struct FlvTag {
    uint8_t type = kFlvVideo;
    uint32_t dts = 0;   // milliseconds
    bool key = false;   // video key frame
    std::string body;   // tag data (what RTMP carries as the message body)
};

// "FLV" file header with the previous-tag-size 0 that follows it.
std::string makeFlvHeader(bool has_audio, bool has_video);
// Tag header + body + previous tag size, as in an FLV file, written at the end of out.
void appendFlvTag(std::string &out, uint8_t type, uint32_t dts, const std::string &body);
// Bytes a tag adds to its body: tag header and previous tag size.
constexpr size_t kFlvTagOverhead = 11 + 4;

class FlvMuxer {
public:
    using Output = std::function<void(FlvTag &&tag)>;
    explicit FlvMuxer(Output out) : _out(std::move(out)) {}

    // Takes a ready track of a codec FLV carries; returns false otherwise.
    bool addTrack(const Track::Ptr &track);
    bool hasVideo() const { return _video != nullptr; }
    bool hasAudio() const { return _audio != nullptr; }

    // onMetaData script tag and the sequence headers; what a reader needs before frames.
    std::vector<FlvTag> configTags() const;
    // Frames as the core's tracks hand them on (video: Annex-B access units).
    void inputFrame(const Frame::Ptr &frame);

private:
    FlvTag videoConfig() const;
    FlvTag audioConfig() const;

    Output _out;
    std::string _spare_body; // memory of the last tag's body, for the next one
    Track::Ptr _video;
    Track::Ptr _audio;
    uint8_t _audio_flags = 0;
};

} // namespace mediakit
