#pragma once
// Session descriptions for DESCRIBE answers and ANNOUNCE bodies.
#include <cstdint>
#include <string>
#include <vector>

namespace mediakit {

struct SdpTrack {
    enum Type { Video, Audio } type = Video;
    std::string codec;      // encoding name as in a=rtpmap: H264, H265, MPEG4-GENERIC, PCMA, PCMU
    uint8_t pt = 96;
    uint32_t clock_rate = 90000;
    int channels = 1;
    std::string fmtp;       // a=fmtp parameters after the payload type
    std::string control;    // a=control value (relative or absolute URL)

    // Codec configuration carried in fmtp.
    std::vector<std::string> paramSets() const; // H.264 sprop-parameter-sets or H.265 sprop-vps/sps/pps
    std::string aacConfig() const;              // AudioSpecificConfig from "config=" (binary)
};

// Builds the SDP of a stream. Tracks get controls "trackID=<index>".
std::string makeSdp(const std::vector<SdpTrack> &tracks, const std::string &session_name,
                    const std::string &local_ip);

// Reads the media sections of an SDP. Unknown lines are ignored; a media section without a
// usable payload type is skipped. Throws std::invalid_argument when nothing usable is left.
std::vector<SdpTrack> parseSdp(const std::string &sdp);

// fmtp value helpers for the builder.
std::string h264Fmtp(const std::string &sps, const std::string &pps);
std::string h265Fmtp(const std::string &vps, const std::string &sps, const std::string &pps);
std::string aacFmtp(const std::string &audio_specific_config);

} // namespace mediakit
