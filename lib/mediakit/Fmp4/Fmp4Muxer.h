#pragma once
// Fragmented MP4 (ISO/IEC 14496-12): an init segment (ftyp + moov with avcC / hvcC / esds) and one
// moof + mdat fragment per frame. Time scale of every track: milliseconds.
#include "mediakit/Extension/Frame.h"
#include "mediakit/Extension/Track.h"

#include <string>
#include <vector>

namespace mediakit {

class Fmp4Muxer {
public:
    // Takes a ready H.264, H.265, AAC or G.711 track; false for anything else.
    bool addTrack(const Track::Ptr &track);
    bool empty() const { return _tracks.empty(); }
    // ftyp + moov for the tracks added so far.
    std::string initSegment() const;
    // Appends moof + mdat holding the frame to out, with room for tail_room more bytes; false (and
    // nothing written) when the frame belongs to no track or carries nothing.
    bool fragment(const Frame &frame, std::string &out, size_t tail_room = 0);

private:
    struct TrackState {
        Track::Ptr track;
        uint32_t id = 0;
        std::string config;  // AudioSpecificConfig (video: the track's record, made when needed)
        uint64_t last_dts = 0;
        uint32_t duration = 0;
        bool started = false;
    };
    std::string trak(const TrackState &t) const;

    std::vector<TrackState> _tracks;
    uint32_t _sequence = 0;
};

} // namespace mediakit
