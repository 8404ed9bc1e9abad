#pragma once
// AAC: AudioSpecificConfig and ADTS headers, and the AAC track.

#include "mediakit/Extension/Track.h"

namespace mediakit {

struct AacConfig {
    int object_type = 2; // AAC LC
    int sample_rate = 0;
    int channels = 0;
};

// Two-byte AudioSpecificConfig <-> fields. parse returns false for a config we cannot read.
bool parseAacConfig(const std::string &config, AacConfig &out);
std::string makeAacConfig(const AacConfig &cfg);
// AudioSpecificConfig from an ADTS header (at least 7 bytes); empty when it is not ADTS.
std::string aacConfigFromAdts(const char *adts, size_t size);
// ADTS header (7 bytes) for a raw payload of payload_size bytes.
std::string makeAdtsHeader(const std::string &config, size_t payload_size);
// Length of the ADTS frame at ptr (header included), 0 when ptr holds no complete ADTS frame.
size_t adtsFrameLength(const char *ptr, size_t size);

// Frames out are single ADTS frames (prefix = header length). Input may be ADTS (several frames in
// one input are split, stamps advanced by 1024 samples) or raw payloads when the config is known.
class AACTrack : public AudioTrack {
public:
    using Ptr = std::shared_ptr<AACTrack>;
    AACTrack() = default;
    explicit AACTrack(const std::string &config);

    CodecId getCodecId() const override { return CodecAAC; }
    bool ready() const override { return _ready; }
    Track::Ptr clone() const override { return std::make_shared<AACTrack>(*this); }
    int getAudioSampleRate() const override { return _sample_rate; }
    int getAudioSampleBit() const override { return 16; }
    int getAudioChannel() const override { return _channels; }
    // AudioSpecificConfig bytes; empty until known.
    const std::string &getConfig() const { return _config; }

    bool inputFrame(const Frame::Ptr &frame) override;

private:
    void setConfig(const std::string &config);
    std::string _config;
    AacConfig _cfg;
    // what other threads may read
    RelaxedAtomic<bool> _ready{false};
    RelaxedAtomic<int> _sample_rate;
    RelaxedAtomic<int> _channels;
};


} // namespace mediakit
