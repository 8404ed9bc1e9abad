/*
 * Packs each media frame into RTP packets, framed for an RTSP connection, in one shared buffer.
 * RtspFormat::inputFrame picks the encoder by codec, the encoder's callback adds every packet to
 * _batch, and finish turns the batch into an RtspFrame whose packets are offsets into that buffer.
 * Sender reports join the same batch. Tracks have to be added before frames, and their order fixes
 * the channel numbers and the order in the SDP.
 */
#include "mediakit/Rtsp/RtspFormat.h"

#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Rtp/AudioRtp.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/RtcpPacket.h"
#include "mediakit/Util/BufferPool.h"

#include <algorithm>
#include <random>

namespace mediakit {

// pkt.offset points at the '$' and pkt.size leaves out the 4-byte head: with offset 100 and size
// 200 this view covers bytes 100 to 303, and payload() covers 104 to 303.
toolkit::Buffer::Ptr RtspFrame::framed(const Packet &pkt) const {
    return std::make_shared<toolkit::BufferView>(interleaved, pkt.offset, pkt.size + 4);
}

toolkit::Buffer::Ptr RtspFrame::payload(const Packet &pkt) const {
    return std::make_shared<toolkit::BufferView>(interleaved, pkt.offset + 4, pkt.size);
}

void RtspFrameBuilder::reserve(size_t frame_size, size_t max_payload) {
    // per packet: interleave head, RTP header, payload headers; reports come on top
    constexpr size_t kPacketOverhead = 4 + 12 + 3, kReports = 256;
    // The division rounds down, so one more packet covers the remainder and one is spare: 3000
    // bytes at 1400 give 2 + 2 = 4. The lower bound avoids dividing by zero.
    size_t packets = frame_size / std::max<size_t>(max_payload, 1) + 2;
    _data.reserve(roundedCapacity(_data.size() + frame_size + packets * kPacketOverhead + kReports));
    _packets.reserve(_packets.size() + packets + 2);
}

void RtspFrameBuilder::add(const char *packet, size_t size, uint8_t track, bool rtcp) {
    RtspFrame::Packet pkt;
    pkt.track = track;
    pkt.rtcp = rtcp;
    pkt.offset = _data.size();
    pkt.size = size;
    _data.push_back('$');
    // Even channels carry RTP and odd ones RTCP, so track 1 has 2 and 3. The length follows with
    // its high byte first: 1400 is 0x0578 and gives 05, 78.
    _data.push_back(char(track * 2 + (rtcp ? 1 : 0)));
    _data.push_back(char(size >> 8));
    _data.push_back(char(size));
    _data.append(packet, size);
    _packets.push_back(pkt);
}

RtspFrame::Ptr RtspFrameBuilder::finish() {
    auto frame = std::make_shared<RtspFrame>();
    frame->interleaved = std::make_shared<toolkit::BufferLikeString>(std::move(_data));
    // Has to run before _packets is moved away. Bit n stands for track n, so packets of tracks 0
    // and 1 give a mask of 3.
    for (auto &pkt : _packets) frame->track_mask |= 1u << pkt.track;
    frame->packets = std::move(_packets);
    // A moved-from string or vector is not sure to be empty, so both are cleared for the next
    // batch.
    _data = std::string();
    _packets.clear();
    return frame;
}

std::string makeSenderReport(const RtpEncoder &enc, uint64_t stamp_ms) {
    // stream time on the NTP scale: seconds since 1900 of a fixed origin plus the stamp
    constexpr uint64_t kOrigin = 2208988800ull;
    // The upper 32 bits are seconds and the lower a binary fraction: a stamp of 1500 ms adds 1
    // second and a fraction of 0x80000000.
    uint64_t ntp = ((kOrigin + stamp_ms / 1000) << 32) | (((stamp_ms % 1000) << 32) / 1000);
    // Both times come from the same stamp, which lets a receiver map RTP time to wall time and
    // align the tracks.
    return makeRtcpSr(enc.ssrc(), ntp, enc.rtpStamp(stamp_ms), uint32_t(enc.packetCount()), uint32_t(enc.octetCount()),
                      "gbs");
}

namespace {
// The fmtp of an H.264 or H.265 track from its current parameter sets.
std::string videoFmtp(const Track &track) {
    // Whatever is not H.264 is cast to H265Track, so callers must pass only tracks of these two
    // codecs.
    if (track.getCodecId() == CodecH264) {
        auto &t = static_cast<const H264Track &>(track);
        return h264Fmtp(t.getSps(), t.getPps());
    }
    auto &t = static_cast<const H265Track &>(track);
    return h265Fmtp(t.getVps(), t.getSps(), t.getPps());
}
}  // namespace

bool RtspFormat::addTrack(const Track::Ptr &track) {
    // The fmtp is built from the track's parameters below, so a track that does not have them yet
    // is refused.
    if (!track || !track->ready()) return false;
    thread_local std::mt19937 rng(std::random_device{}());
    TrackOut out;
    out.track = track;
    uint32_t ssrc = rng();
    // Taken before the push_back, so it is the slot the track is about to get and stays its number
    // in each packet.
    uint8_t index = uint8_t(_tracks.size());
    auto &sdp = out.sdp;
    switch (track->getCodecId()) {
        case CodecH264: {
            sdp.codec = "H264";
            sdp.pt = 96;
            sdp.fmtp = videoFmtp(*track);
            out.encoder = std::make_unique<NalRtpEncoder>(NalCodec::H264, ssrc, sdp.pt);
            break;
        }
        case CodecH265: {
            sdp.codec = "H265";
            sdp.pt = 96;
            sdp.fmtp = videoFmtp(*track);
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
            // RTP ties payload types 8 and 0 to 8000 Hz mono; other rates or channel counts need a
            // dynamic type, here 98.
            bool standard = sdp.clock_rate == 8000 && sdp.channels == 1;
            sdp.pt = standard ? (alaw ? 8 : 0) : 98;
            out.encoder = std::make_unique<G711RtpEncoder>(ssrc, sdp.pt, sdp.clock_rate);
            break;
        }
        default:
            return false;
    }
    // Runs inside encoder->inputFrame and holds a bare this, so the object must stay at its
    // address while it has tracks.
    out.encoder->setOutput([this, index](const char *pkt, size_t size, bool) {
        _batch.add(pkt, size, index, false);
        _batch_bytes += size;
    });
    _tracks.push_back(std::move(out));
    return true;
}

std::string RtspFormat::header() {
    std::vector<SdpTrack> tracks;
    for (auto &t : _tracks) {
        tracks.push_back(t.sdp);
        // the track's current parameter sets: a stream whose sets changed gets a new description
        if (t.track->getTrackType() == TrackVideo) tracks.back().fmtp = videoFmtp(*t.track);
    }
    return makeSdp(tracks, "gbs", "0.0.0.0");
}

void RtspFormat::reset() {
    _tracks.clear();
    // 0 means that no key frame has come yet, so the next one starts the report interval anew.
    _next_report_ms = 0;
}

void RtspFormat::sendReports(uint64_t stamp_ms) {
    for (size_t i = 0; i < _tracks.size(); ++i) {
        auto report = makeSenderReport(*_tracks[i].encoder, stamp_ms);
        _batch.add(report.data(), report.size(), uint8_t(i), true);
        _batch_bytes += report.size();
    }
}

size_t RtspFormat::inputFrame(const Frame::Ptr &frame, Packet &packet, bool &opens) {
    for (auto &t : _tracks) {
        // Frames are matched by codec alone, so the first track with that codec takes the frame.
        // Configuration frames match none and end in the final return of 0.
        if (t.track->getCodecId() != frame->getCodecId() || frame->configFrame()) continue;
        _batch_bytes = 0;
        _batch.reserve(frame->size(), t.encoder->maxPayload());
        t.encoder->inputFrame(*frame);
        // a reader starts with the frame's first packet, not with reports alone
        opens = !_batch.empty();
        if (frame->getTrackType() == TrackVideo && frame->keyFrame()) {
            // RTCP interval: a report per track after the first key frame of every 5 s
            if (!_next_report_ms) {
                // The first key frame only sets the deadline. Later reports are added after the
                // frame's packets, so their counts include these.
                _next_report_ms = frame->pts() + kReportIntervalMs;
            } else if (frame->pts() >= _next_report_ms) {
                sendReports(frame->pts());
                _next_report_ms = frame->pts() + kReportIntervalMs;
            }
        }
        // When the encoder put out nothing, packet stays as the caller passed it and opens is
        // false.
        if (_batch.empty()) return 0;
        packet = _batch.finish();
        return _batch_bytes;
    }
    return 0;
}

}  // namespace mediakit
