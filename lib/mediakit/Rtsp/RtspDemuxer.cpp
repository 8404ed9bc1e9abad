/*
 * Turns the RTP packets of up to two SDP tracks into frames for a sink. start builds a chain per
 * track: a payload decoder, for H.264 and H.265 a DtsGenerator behind it, then the sink. Until
 * start has run, inputRtp drops what it gets. inputRtcp records sender reports, from which
 * streamTime puts the tracks on one time line. _sdp and _state run in parallel under the same
 * index.
 */
#include "mediakit/Rtsp/RtspDemuxer.h"

#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Rtp/AudioRtp.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/RtcpPacket.h"
#include "mediakit/Rtsp/DtsGenerator.h"

#include <algorithm>
#include <strings.h>

namespace mediakit {

CodecId codecOfSdp(const SdpTrack &t) {
    if (!strcasecmp(t.codec.c_str(), "H264")) return CodecH264;
    if (!strcasecmp(t.codec.c_str(), "H265")) return CodecH265;
    if (!strcasecmp(t.codec.c_str(), "MPEG4-GENERIC")) return CodecAAC;
    if (!strcasecmp(t.codec.c_str(), "PCMA")) return CodecG711A;
    if (!strcasecmp(t.codec.c_str(), "PCMU")) return CodecG711U;
    return CodecInvalid;
}

RtspDemuxer::RtspDemuxer(const std::vector<SdpTrack> &tracks) {
    for (auto &t : tracks) {
        // The first two tracks with a usable codec stay, in SDP order and whatever their type.
        // Skipped ones shift the index, so callers count in tracks(), not in the SDP.
        if (codecOfSdp(t) != CodecInvalid && _sdp.size() < 2) _sdp.push_back(t);
    }
    _state.resize(_sdp.size());
}

RtspDemuxer::~RtspDemuxer() = default;

void RtspDemuxer::start(const MediaSinkInterface::Ptr &sink) {
    for (size_t index = 0; index < _sdp.size(); ++index) {
        auto &sdp = _sdp[index];
        auto &t = _state[index];
        CodecId codec = codecOfSdp(sdp);
        Track::Ptr track;
        auto sets = sdp.paramSets();
        if (codec == CodecH264) {
            // With fewer parameter sets than the codec needs, the track is made without any
            // instead of with a part of them.
            track = sets.size() >= 2 ? std::make_shared<H264Track>(sets[0], sets[1]) : std::make_shared<H264Track>();
        } else if (codec == CodecH265) {
            track = sets.size() >= 3 ? std::make_shared<H265Track>(sets[0], sets[1], sets[2])
                                     : std::make_shared<H265Track>();
        } else if (codec == CodecAAC) {
            track = std::make_shared<AACTrack>(sdp.aacConfig());
        } else {
            track = makeTrack(codec, int(sdp.clock_rate), sdp.channels);
        }
        sink->addTrack(track);
        // Holds a bare this; the closure is kept by the decoder in _state and so belongs to the
        // demuxer itself.
        auto rebase = [this, index](uint64_t ms) { return streamTime(index, ms); };
        if (codec == CodecH264 || codec == CodecH265) {
            auto dec =
                std::make_shared<NalRtpDecoder>(codec == CodecH264 ? NalCodec::H264 : NalCodec::H265, sdp.clock_rate);
            auto dts = std::make_shared<DtsGenerator>([sink](const FrameImp::Ptr &f) { sink->inputFrame(f); });
            dec->setOutput([codec, dts, rebase](std::string annexb, uint64_t pts, bool key) {
                // The dts of 0 is a placeholder that DtsGenerator overwrites when the picture
                // leaves its queue.
                auto f = FrameImp::create(codec, std::move(annexb), 0, rebase(pts), 4);
                f->_key = key;
                dts->input(f);
            });
            t.decode = [dec](const RtpInfo &rtp) { dec->inputRtp(rtp); };
            t.flush = [dts]() { dts->flush(); };
        } else if (codec == CodecAAC) {
            auto dec = std::make_shared<AacRtpDecoder>(sdp.clock_rate);
            auto config = sdp.aacConfig();
            dec->setOutput([sink, config, rebase](std::string raw, uint64_t pts) {
                // An ADTS header holds the frame length, so each frame needs its own. When none
                // can be made, the frame is dropped.
                auto adts = makeAdtsHeader(config, raw.size());
                if (adts.empty()) return;
                size_t prefix = adts.size();
                auto ms = rebase(pts);
                sink->inputFrame(FrameImp::create(CodecAAC, adts + raw, ms, ms, prefix));
            });
            t.decode = [dec](const RtpInfo &rtp) { dec->inputRtp(rtp); };
        } else {
            auto dec = std::make_shared<G711RtpDecoder>(sdp.clock_rate);
            dec->setOutput([sink, codec, rebase](std::string samples, uint64_t pts) {
                auto ms = rebase(pts);
                sink->inputFrame(FrameImp::create(codec, std::move(samples), ms, ms, 0));
            });
            t.decode = [dec](const RtpInfo &rtp) { dec->inputRtp(rtp); };
        }
    }
    sink->addTrackCompleted();
}

void RtspDemuxer::inputRtp(size_t track, const uint8_t *data, size_t size) {
    RtpInfo info;
    if (track >= _state.size() || !_state[track].decode || !parseRtp(reinterpret_cast<const char *>(data), size, info))
        return;
    if (info.pt != _sdp[track].pt) return;
    _state[track].decode(info);
}

void RtspDemuxer::inputRtcp(size_t track, const uint8_t *p, size_t size) {
    RtcpInfo info;
    if (track >= _state.size() || !parseRtcp(reinterpret_cast<const char *>(p), size, info) || !info.has_sr) return;
    auto &t = _state[track];
    // NTP time is 32.32 fixed point: the upper half is seconds, and a lower half of 0x80000000
    // times 1000, shifted by 32, gives 500 ms.
    t.sr_ntp_ms = int64_t((info.ntp >> 32) * 1000 + (((info.ntp & 0xffffffffull) * 1000) >> 32));
    // A stamp of 180000 at 90000 Hz is 2000 ms; the lower bound of 1 avoids dividing by a zero
    // clock rate.
    t.sr_rtp_ms = uint64_t(info.rtp_stamp) * 1000 / std::max<uint32_t>(1, _sdp[track].clock_rate);
    // The first report of either track fixes the origin for both. With a first packet at 5000 ms
    // and a report at RTP time 7000, the origin lies 2000 ms before the report's wall time, so a
    // packet at 7000 still gets 2000.
    if (_origin_ntp_ms < 0) {
        // a track timed from its first packet so far goes on without a jump
        _origin_ntp_ms = t.sr_ntp_ms - (t.first_rtp_ms < 0 ? 0 : int64_t(t.sr_rtp_ms) - t.first_rtp_ms);
    }
}

void RtspDemuxer::flush() {
    for (auto &t : _state) {
        if (t.flush) t.flush();
    }
}

uint64_t RtspDemuxer::streamTime(size_t track, uint64_t rtp_ms) {
    // one second of head room keeps reordered pictures positive
    constexpr int64_t kBase = 1000;
    auto &t = _state[track];
    int64_t ms;
    // Once a track has a report, its stamps are the report's distance from the origin plus the
    // packet's distance from the report. Before that they count from its first packet, whose time
    // is kept for inputRtcp.
    if (t.sr_ntp_ms >= 0) {
        ms = t.sr_ntp_ms - _origin_ntp_ms + (int64_t(rtp_ms) - int64_t(t.sr_rtp_ms));
    } else {
        if (t.first_rtp_ms < 0) t.first_rtp_ms = int64_t(rtp_ms);
        ms = int64_t(rtp_ms) - t.first_rtp_ms;
    }
    // A stamp 40 ms before the origin gives 960; one more than 1000 ms before it is held at 0.
    return uint64_t(std::max<int64_t>(0, ms + kBase));
}

}  // namespace mediakit
