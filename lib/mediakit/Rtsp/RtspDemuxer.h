#pragma once
// Frames from the RTP tracks an SDP describes (RTSP publishers and RTSP players): one payload
// decoder per track, decoding stamps for video, and the tracks' stamps aligned through the
// sender reports when the peer sends them, else counted from each track's first packet.
#include "mediakit/Common/MediaSink.h"
#include "mediakit/Rtp/RtpEncoder.h"
#include "mediakit/Rtsp/Sdp.h"

#include <functional>
#include <vector>

namespace mediakit {

// The codec of an SDP track; CodecInvalid when the kit cannot carry it.
CodecId codecOfSdp(const SdpTrack &track);

class RtspDemuxer {
public:
    // At most two usable tracks of the list are kept (see tracks()).
    explicit RtspDemuxer(const std::vector<SdpTrack> &tracks);
    ~RtspDemuxer();
    RtspDemuxer(const RtspDemuxer &) = delete;
    RtspDemuxer &operator=(const RtspDemuxer &) = delete;

    const std::vector<SdpTrack> &tracks() const { return _sdp; }
    // Adds the tracks to sink, completes its track list and sends it the frames from now on.
    void start(const MediaSinkInterface::Ptr &sink);
    // One packet of a track (index into tracks()); packets of another payload type are dropped.
    void inputRtp(size_t track, const uint8_t *data, size_t size);
    void inputRtcp(size_t track, const uint8_t *data, size_t size);
    // Hands on the pictures held for decoding stamps.
    void flush();

private:
    struct State {
        std::function<void(const RtpInfo &)> decode;
        std::function<void()> flush;
        // last sender report: wall time and the RTP time it maps to, in ms
        int64_t sr_ntp_ms = -1;
        uint64_t sr_rtp_ms = 0;
        int64_t first_rtp_ms = -1;
    };
    uint64_t streamTime(size_t track, uint64_t rtp_ms);

    std::vector<SdpTrack> _sdp;
    std::vector<State> _state;
    int64_t _origin_ntp_ms = -1;
};

}  // namespace mediakit
