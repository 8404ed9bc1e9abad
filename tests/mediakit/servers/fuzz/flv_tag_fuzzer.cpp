// FLV tags of RTMP publishers: the input is FLV tags as a file holds them after its header (tag
// header, body, previous tag size); audio and video bodies go to the demuxer, its frames to the
// tracks it made, as a published stream's do.
#include "mediakit/Flv/FlvDemuxer.h"

#include <cstdint>
#include <cstdlib>
#include <map>

using namespace mediakit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::map<TrackType, Track::Ptr> tracks;
    FlvDemuxer demuxer([&](const Track::Ptr &track) { tracks[track->getTrackType()] = track; },
                       [&](const Frame::Ptr &frame) {
                           if (frame->prefixSize() > frame->size()) abort();
                           auto it = tracks.find(frame->getTrackType());
                           if (it != tracks.end()) it->second->inputFrame(frame);
                       });
    size_t pos = 0;
    while (pos + 11 <= size) {
        uint8_t type = data[pos] & 0x1f;
        size_t len = size_t(data[pos + 1]) << 16 | size_t(data[pos + 2]) << 8 | data[pos + 3];
        uint32_t dts = uint32_t(data[pos + 7]) << 24 | uint32_t(data[pos + 4]) << 16 | uint32_t(data[pos + 5]) << 8 |
                       data[pos + 6];
        pos += 11;
        len = std::min(len, size - pos);
        demuxer.inputTag(type, dts, std::string(reinterpret_cast<const char *>(data + pos), len));
        pos += len + 4;
    }
    for (auto &kv : tracks) kv.second->flush();
    return 0;
}
