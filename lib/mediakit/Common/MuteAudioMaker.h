#pragma once
// A silent AAC track that follows the video clock, for streams without audio.

#include "mediakit/Extension/AAC.h"

namespace mediakit {

class MuteAudioMaker {
public:
    MuteAudioMaker();
    // Null when no AAC encoder is available.
    const Track::Ptr &getTrack() const { return _track; }
    // Emits silent frames on the track up to the stamp of this (video) frame.
    void inputFrame(const Frame::Ptr &frame);

private:
    Track::Ptr _track;
    std::string _adts_frame;
    int _sample_rate = 8000;
    uint64_t _samples = 0;
    bool _started = false;
    uint64_t _base_dts = 0;
};

} // namespace mediakit
