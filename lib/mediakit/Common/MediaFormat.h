#pragma once
// What a stream's ring output needs of the format its packets fan out in (FLV for RTMP and
// HTTP-FLV, RTP for RTSP, TS, fMP4). Adding a format means writing one of these and registering a
// RingOutput of it (mediakit/Outputs.cpp). A format is used on one thread, its output's.

#include "mediakit/Extension/Track.h"

#include <string>
#include <vector>

namespace mediakit {

template <typename PacketT>
class MediaFormat {
public:
    using Packet = PacketT;

    MediaFormat() = default;
    MediaFormat(const MediaFormat &) = delete;
    MediaFormat &operator=(const MediaFormat &) = delete;
    virtual ~MediaFormat() = default;

    // Takes a ready track; false when the format does not carry it.
    virtual bool addTrack(const Track::Ptr &track) = 0;
    // After the last track: what a reader gets before anything else, once (an RTSP player the SDP
    // in its description, an HTTP-FLV player the FLV file header); empty when the format has none.
    virtual std::string header() { return {}; }
    // After the last track: the packets a reader that starts late needs before its first packet
    // (FLV metadata and sequence headers, the fMP4 init segment).
    virtual std::vector<Packet> configPackets() { return {}; }
    // Muxes one frame into one packet. Returns the bytes it carries (for the stream's speed
    // figures), 0 when the frame makes none. opens comes in true; a format whose readers cannot
    // start with every packet (TS needs its tables first) clears it where they cannot. Whether the
    // packet starts a group is decided from it by the output (see RingOutput).
    virtual size_t inputFrame(const Frame::Ptr &frame, Packet &packet, bool &opens) = 0;
    // Drops the tracks; a new set follows.
    virtual void reset() = 0;
};

}  // namespace mediakit
