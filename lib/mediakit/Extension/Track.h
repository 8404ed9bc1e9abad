#pragma once
// Tracks: one per elementary stream. A track parses what passes (parameter sets, configs), knows when
// it is ready, and hands frames on to its delegates.

#include "mediakit/Extension/Frame.h"

#include <functional>
#include <vector>

namespace mediakit {

class VideoTrack;
class AudioTrack;

class Track : public FrameDispatcher, public CodecInfo {
public:
    using Ptr = std::shared_ptr<Track>;

    // Ready once the decoder configuration is known (SPS/PPS/VPS seen; AAC config known).
    virtual bool ready() const = 0;
    virtual Ptr clone() const = 0;
    // Changes whenever the decoder configuration changes (a new valid parameter set), so what was
    // built from it (a stream description, a sequence header) can be built again.
    virtual uint32_t configVersion() const { return 0; }

    virtual int getBitRate() const { return _bit_rate; }
    virtual void setBitRate(int bit_rate) { _bit_rate = bit_rate; }

    // The track as the kind it is, null for the other kind (cheaper than a cast).
    virtual const VideoTrack *asVideo() const { return nullptr; }
    virtual const AudioTrack *asAudio() const { return nullptr; }

private:
    int _bit_rate = 0;
};

// Sees one track of a list walked in place (the pointer is the list's own, not a copy).
using TrackVisitor = std::function<void(const Track::Ptr &)>;

class VideoTrack : public Track {
public:
    using Ptr = std::shared_ptr<VideoTrack>;
    const VideoTrack *asVideo() const override { return this; }
    virtual int getVideoWidth() const { return 0; }
    virtual int getVideoHeight() const { return 0; }
    virtual float getVideoFps() const { return 0; }
};

class AudioTrack : public Track {
public:
    using Ptr = std::shared_ptr<AudioTrack>;
    const AudioTrack *asAudio() const override { return this; }
    virtual int getAudioSampleRate() const = 0;
    virtual int getAudioSampleBit() const = 0;
    virtual int getAudioChannel() const = 0;
};

// Audio whose parameters are known up front (G.711 and others without a config).
class AudioTrackImp : public AudioTrack {
public:
    AudioTrackImp(CodecId codec, int sample_rate, int channels, int sample_bit)
        : _codec(codec), _sample_rate(sample_rate), _channels(channels), _sample_bit(sample_bit) {}
    CodecId getCodecId() const override { return _codec; }
    bool ready() const override { return true; }
    int getAudioSampleRate() const override { return _sample_rate; }
    int getAudioSampleBit() const override { return _sample_bit; }
    int getAudioChannel() const override { return _channels; }
    Track::Ptr clone() const override { return std::make_shared<AudioTrackImp>(*this); }

private:
    CodecId _codec;
    int _sample_rate;
    int _channels;
    int _sample_bit;
};

class G711Track : public AudioTrackImp {
public:
    explicit G711Track(CodecId codec, int sample_rate = 8000, int channels = 1)
        : AudioTrackImp(codec, sample_rate, channels, 16) {}
    Track::Ptr clone() const override { return std::make_shared<G711Track>(*this); }
};

// A track for a codec id, or null for codecs we do not handle.
Track::Ptr makeTrack(CodecId codec, int sample_rate = 0, int channels = 0, int sample_bit = 16);

// Anything that takes tracks (a muxer, a sink, a recorder).
class TrackListener {
public:
    virtual ~TrackListener() = default;
    // Returns true when the track was taken.
    virtual bool addTrack(const Track::Ptr &track) = 0;
    // No more tracks will follow.
    virtual void addTrackCompleted() {}
    virtual void resetTracks() = 0;
};

} // namespace mediakit
