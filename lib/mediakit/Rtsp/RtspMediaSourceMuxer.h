#pragma once
// The RTSP output of a stream muxer: RTP packetising per track and sender reports every 5 s,
// into the stream's "rtsp" source.
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Rtp/RtpEncoder.h"
#include "mediakit/Rtsp/RtspMediaSource.h"
#include "mediakit/Rtsp/Sdp.h"
#include "mediakit/Common/SourceOutput.h"

namespace mediakit {

class RtspMediaSourceMuxer : public SourceOutput<RtspMediaSource> {
public:
    RtspMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option);

    bool addTrack(const Track::Ptr &track) override;
    void addTrackCompleted() override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;

private:
    struct TrackOut {
        Track::Ptr track;
        std::unique_ptr<RtpEncoder> encoder;
        SdpTrack sdp;
    };
    void sendReports(uint64_t stamp_ms);
    void flushBatch();

    std::vector<TrackOut> _tracks;
    bool _has_video = false;
    bool _key_pending = false;
    bool _batch_key = false;
    RtspFrameBuilder _batch; // packets of the frame being packetised
    static constexpr uint64_t kReportIntervalMs = 5000;
    uint64_t _next_report_ms = 0;
};

// RTCP sender report (RFC 3550) of an encoder at a stream time in milliseconds.
std::string makeSenderReport(const RtpEncoder &encoder, uint64_t stamp_ms);

} // namespace mediakit
