/*
 * Turns the frames of a stream into RTP and writes them, one entry per frame, to the stream's RTSP
 * source. Each track added gets its own encoder and SDP entry, and addTrackCompleted() then
 * publishes the SDP and registers the source. While inputFrame() runs, the encoder's callback
 * gathers packets in the shared batch; due sender reports join them, and flushBatch() writes the
 * whole with its key flag. This shared state means frames must come one at a time.
 */
#include "mediakit/Rtsp/RtspMediaSourceMuxer.h"

#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Rtp/AudioRtp.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/RtcpPacket.h"

#include <random>

namespace mediakit {

std::string makeSenderReport(const RtpEncoder &enc, uint64_t stamp_ms) {
    // stream time on the NTP scale: seconds since 1900 of a fixed origin plus the stamp
    constexpr uint64_t kOrigin = 2208988800ull;
    // The high 32 bits are seconds, the low 32 a binary fraction: a stamp of 1500 ms gives
    // 2208988801 and 0x80000000, which is half a second.
    uint64_t ntp = ((kOrigin + stamp_ms / 1000) << 32) | (((stamp_ms % 1000) << 32) / 1000);
    return makeRtcpSr(enc.ssrc(), ntp, enc.rtpStamp(stamp_ms), uint32_t(enc.packetCount()), uint32_t(enc.octetCount()),
                      "gbs");
}

RtspMediaSourceMuxer::RtspMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
    : SourceOutput(tuple, option.rtsp_demand) {}

bool RtspMediaSourceMuxer::addTrack(const Track::Ptr &track) {
    if (!track || !track->ready()) return false;
    thread_local std::mt19937 rng(std::random_device{}());
    TrackOut out;
    out.track = track;
    uint32_t ssrc = rng();
    // The position the track is about to take in _tracks. It goes into each packet and sets the
    // default channels, so it has to match the order of the SDP tracks.
    uint8_t index = uint8_t(_tracks.size());
    auto &sdp = out.sdp;
    switch (track->getCodecId()) {
    case CodecH264: {
        auto t = std::static_pointer_cast<H264Track>(track);
        sdp.codec = "H264";
        sdp.pt = 96;
        sdp.fmtp = h264Fmtp(t->getSps(), t->getPps());
        out.encoder = std::make_unique<NalRtpEncoder>(NalCodec::H264, ssrc, sdp.pt);
        break;
    }
    case CodecH265: {
        auto t = std::static_pointer_cast<H265Track>(track);
        sdp.codec = "H265";
        sdp.pt = 96;
        sdp.fmtp = h265Fmtp(t->getVps(), t->getSps(), t->getPps());
        out.encoder = std::make_unique<NalRtpEncoder>(NalCodec::H265, ssrc, sdp.pt);
        break;
    }
    case CodecAAC: {
        auto t = std::static_pointer_cast<AACTrack>(track);
        sdp.type = SdpTrack::Audio;
        sdp.codec = "MPEG4-GENERIC";
        sdp.pt = 97;
        sdp.clock_rate = uint32_t(t->getAudioSampleRate());
        sdp.channels = t->getAudioChannel();
        sdp.fmtp = aacFmtp(t->getConfig());
        out.encoder = std::make_unique<AacRtpEncoder>(ssrc, sdp.clock_rate, sdp.pt);
        break;
    }
    case CodecG711A:
    case CodecG711U: {
        auto t = std::static_pointer_cast<AudioTrack>(track);
        bool alaw = track->getCodecId() == CodecG711A;
        sdp.type = SdpTrack::Audio;
        sdp.codec = alaw ? "PCMA" : "PCMU";
        sdp.clock_rate = uint32_t(t->getAudioSampleRate());
        sdp.channels = t->getAudioChannel();
        // RTP's fixed payload types 8 and 0 stand for 8000 Hz mono only. PCMA at 16000 Hz
        // therefore gets the dynamic type 98, whose rate the SDP has to state.
        bool standard = sdp.clock_rate == 8000 && sdp.channels == 1;
        sdp.pt = standard ? (alaw ? 8 : 0) : 98;
        out.encoder = std::make_unique<G711RtpEncoder>(ssrc, sdp.pt, sdp.clock_rate);
        break;
    }
    default: return false;
    }
    _has_video = _has_video || track->getTrackType() == TrackVideo;
    // Captures the index and not a reference to out, which is moved into _tracks below and may
    // move again as the vector grows.
    out.encoder->setOutput([this, index](const char *pkt, size_t size, bool) {
        // only the first packet of a key frame is a place to start
        _batch_key = _batch_key || _key_pending;
        _key_pending = false;
        _batch.add(pkt, size, index, false);
    });
    _tracks.push_back(std::move(out));
    return true;
}

void RtspMediaSourceMuxer::addTrackCompleted() {
    std::vector<SdpTrack> tracks;
    for (auto &t : _tracks) tracks.push_back(t.sdp);
    // The SDP is set before the source is registered, so whoever finds the source can already read
    // its description.
    _source->setSdp(makeSdp(tracks, "gbs", "0.0.0.0"), tracks.size());
    _source->regist();
}

void RtspMediaSourceMuxer::resetTracks() {
    _tracks.clear();
    _next_report_ms = 0;
    _has_video = false;
    _source->clearCache();
}

void RtspMediaSourceMuxer::flushBatch() {
    // An encoder may have produced no packet for a frame; no empty entry is written then.
    if (_batch.empty()) return;
    _source->write(_batch.finish(), _batch_key);
    _batch_key = false;
}

void RtspMediaSourceMuxer::sendReports(uint64_t stamp_ms) {
    for (size_t i = 0; i < _tracks.size(); ++i) {
        auto report = makeSenderReport(*_tracks[i].encoder, stamp_ms);
        _batch.add(report.data(), report.size(), uint8_t(i), true);
    }
}

bool RtspMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (!isEnabled()) return false;
    for (auto &t : _tracks) {
        // Configuration frames are not packetised here; the fmtp lines built in addTrack() carry
        // the parameter sets. The first track with the frame's codec takes the frame.
        if (t.track->getCodecId() != frame->getCodecId() || frame->configFrame()) continue;
        bool video = frame->getTrackType() == TrackVideo;
        // With video, readers can start only at its key frames, so audio is no starting point.
        // Without video every audio frame is one.
        _key_pending = video ? frame->keyFrame() : !_has_video;
        _batch.reserve(frame->size(), t.encoder->maxPayload());
        t.encoder->inputFrame(*frame);
        _key_pending = false;
        if (video && frame->keyFrame()) {
            // RTCP interval: a report per track after the first key frame of every 5 s
            if (!_next_report_ms) {
                // Zero means the timer is not armed, so the first key frame only starts it. With
                // key frames at 1000 and 7000 ms, the first sets 6000 and the second sends the
                // reports and sets 12000.
                _next_report_ms = frame->pts() + kReportIntervalMs;
            } else if (frame->pts() >= _next_report_ms) {
                // The reports go into the batch before it is flushed, so they travel in the same
                // entry, behind the key frame's packets.
                sendReports(frame->pts());
                _next_report_ms = frame->pts() + kReportIntervalMs;
            }
        }
        flushBatch();
        return true;
    }
    return false;
}

} // namespace mediakit
