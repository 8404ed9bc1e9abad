#include "mediakit/Rtp/RtpProcess.h"

#include "mediakit/Common/PublishAdmission.h"
#include "mediakit/Extension/Annexb.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Extension/Track.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include <chrono>
#include <random>

using namespace toolkit;

namespace mediakit {

namespace {
constexpr size_t kMaxPendingPackets = 2048;
// another SSRC (or payload type) takes over once the followed one has been silent this long and
// the newcomer has sent this many packets in a row
constexpr uint64_t kSenderSilenceMs = 1000;
constexpr uint32_t kTakeoverPackets = 16;
constexpr uint64_t kReportIntervalUs = 5000000;
uint64_t steadyUs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
} // namespace

RtpProcess::Ptr RtpProcess::create(const std::string &stream_id, const EventPoller::Ptr &poller) {
    return Ptr(new RtpProcess(stream_id, poller));
}

RtpProcess::RtpProcess(const std::string &stream_id, const EventPoller::Ptr &poller)
    : _stream_id(stream_id), _poller(poller),
      _reorder([this](const RtpHeader &rtp) { onOrderedRtp(rtp); }), _report_ssrc(std::random_device()()) {
    registerDefaultConfig();
    _h264.setOutput(
        [this](std::string annexb, uint64_t pts, bool key) { onH264Picture(std::move(annexb), pts, key); });
    _demuxer.setOnFrame([this](const Frame::Ptr &frame) { onFrame(frame); });
    _demuxer.setOnTrack([this](CodecId codec) { onTrack(codec); });
    _demuxer.setOnTracksComplete([this]() {
        if (_muxer) {
            _muxer->addTrackCompleted();
        }
    });
}

RtpProcess::~RtpProcess() {
    // off its poller the stream's muxer is not ours to feed
    if (_poller->isCurrentThread()) {
        flushHeld();
    }
    InfoL << "rtp process ended: " << _stream_id << ", bytes " << _total_bytes;
}

std::string RtpProcess::getOriginUrl(MediaSource &) const {
    return "rtp://" + kDefaultVhost + "/rtp/" + _stream_id;
}

bool RtpProcess::alive() {
    auto timeout_ms = mINI::Instance().get(RtpProxy::kTimeoutSec).as<uint64_t>() * 1000;
    // A paused check (a download may pause) still ends a peer that stays silent far longer: its
    // call, port and record would otherwise stay forever.
    if (_stop_check) {
        timeout_ms *= kPausedTimeoutFactor;
    }
    return _last_data.elapsedTime() < timeout_ms;
}

bool RtpProcess::inputRtp(const RtpHeader &rtp, const std::shared_ptr<SockInfo> &peer) {
    if (!followsSender(rtp)) {
        return false;
    }
    _stats.onRtp(rtp.seq, rtp.stamp, steadyUs());
    _total_bytes += rtp.size;
    if (!_peer) {
        std::lock_guard<std::mutex> lock(_peer_mtx);
        _peer = peer;
    }
    switch (_state) {
    case State::Idle:
        _state = State::Waiting;
        _pending.emplace_back(rtp);
        emitPublish();
        return true;
    case State::Waiting:
        if (_pending.size() < kMaxPendingPackets) {
            _pending.emplace_back(rtp);
        }
        return true;
    case State::Refused: return false;
    case State::Admitted: break;
    }
    _reorder.input(rtp);
    // while packets wait behind a hole, the group of pictures in progress is likely broken: players
    // that join meanwhile wait for the next key frame
    bool holding = _reorder.holding();
    if (holding && !_holding && _muxer) {
        _muxer->breakGroup();
    }
    _holding = holding;
    return true;
}

std::string RtpProcess::onSenderReport(const RtcpInfo &sr) {
    auto now = steadyUs();
    _stats.onSenderReport(sr.ntp, now);
    if (_stats.empty() || (_last_report_us && now - _last_report_us < kReportIntervalUs)) {
        return "";
    }
    _last_report_us = now;
    return makeRtcpRr(_report_ssrc, _stats.makeReportBlock(sr.sr_ssrc, now), "rtp/" + _stream_id);
}

void RtpProcess::emitPublish() {
    MediaInfo info;
    info.schema = "rtp";
    info.vhost = kDefaultVhost;
    info.app = "rtp";
    info.stream = _stream_id;
    info.full_url = "rtp://" + kDefaultVhost + "/rtp/" + _stream_id;
    checkPublishAuth(MediaOriginType::rtp_push, info, _peer, _poller, weak_from_this(),
                     [this](const std::string &err, const ProtocolOption &option) { onAdmitted(err, option); });
}

bool RtpProcess::followsSender(const RtpHeader &rtp) {
    if (!_sender_known) {
        _sender_known = true;
        _ssrc = rtp.ssrc;
        _pt = rtp.pt;
    }
    if (rtp.ssrc == _ssrc && rtp.pt == _pt) {
        _sender_seen.resetTime();
        _newcomer_packets = 0;
        return true;
    }
    // another sender, or a stray payload type: it never touches the sequence state of the one
    // followed, and takes over only once that one has fallen silent and the newcomer runs on
    if (rtp.ssrc != _newcomer_ssrc || rtp.pt != _newcomer_pt) {
        _newcomer_ssrc = rtp.ssrc;
        _newcomer_pt = rtp.pt;
        _newcomer_packets = 0;
    }
    // a newcomer running on alone means the one followed no longer arrives: the group of pictures
    // in progress is broken, players that join meanwhile wait for the next key frame
    if (++_newcomer_packets == kTakeoverPackets && _muxer) {
        _muxer->breakGroup();
    }
    if (_newcomer_packets < kTakeoverPackets || _sender_seen.elapsedTime() < kSenderSilenceMs) {
        if (_foreign_packets++ % 1000 == 0) {
            WarnL << "rtp of another sender dropped: " << _stream_id << ", ssrc " << rtp.ssrc << " pt " << int(rtp.pt)
                  << " (following ssrc " << _ssrc << " pt " << int(_pt) << ")";
        }
        return false;
    }
    InfoL << "rtp sender changed: " << _stream_id << ", ssrc " << _ssrc << " -> " << rtp.ssrc;
    _ssrc = rtp.ssrc;
    _pt = rtp.pt;
    _newcomer_packets = 0;
    _sender_seen.resetTime();
    _reorder = RtpReorder([this](const RtpHeader &rtp) { onOrderedRtp(rtp); });
    return true;
}

void RtpProcess::onAdmitted(const std::string &err, const ProtocolOption &option) {
    if (_state != State::Waiting) {
        return;
    }
    if (!err.empty()) {
        WarnL << "rtp publish refused: " << _stream_id << ", " << err;
        _state = State::Refused;
        _pending.clear();
        onDetach(SockException(Err_other, err));
        return;
    }
    _state = State::Admitted;
    _last_data.resetTime();
    MediaTuple tuple{kDefaultVhost, "rtp", _stream_id, ""};
    _muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, 0.0f, option);
    _muxer->setMediaListener(shared_from_this());
    auto pending = std::move(_pending);
    _pending.clear();
    for (auto &pkt : pending) {
        _reorder.input(pkt.header());
    }
}

void RtpProcess::onOrderedRtp(const RtpHeader &rtp) {
    // a break in the numbering (packets lost, dropped as damaged, or another sender taking over)
    if (_seq_known && rtp.seq != uint16_t(_last_seq + 1)) {
        onLoss();
    }
    _seq_known = true;
    _last_seq = rtp.seq;
    if (!rtp.payload_size) {
        return;
    }
    // alive while packets go on, not while they arrive (strays, late or foreign ones do not count)
    _last_data.resetTime();
    if (rtp.pt == 98) {
        _h264.inputRtp(rtp);
    } else {
        _demuxer.input(rtp.payload, rtp.payload_size);
    }
}

void RtpProcess::onLoss() {
    // a unit cut short is dropped; the pictures that follow lack their references
    _demuxer.onLoss();
    if (_muxer) {
        _muxer->inputLoss();
    }
}

void RtpProcess::onH264Picture(std::string annexb, uint64_t pts, bool key) {
    // the codec is taken only from a sequence parameter set that parses, never guessed: pictures
    // before the first one are dropped
    if (!_h264_seen_sps) {
        forEachNal(annexb.data(), annexb.size(), [&](const char *nal, size_t size, size_t prefix) {
            nal += prefix;
            size -= prefix;
            _h264_seen_sps = _h264_seen_sps || (size && (nal[0] & 0x1f) == 7 && parseH264Sps(nal, size));
        });
        if (!_h264_seen_sps) {
            return;
        }
    }
    auto frame = FrameImp::create(CodecH264, std::move(annexb), pts, pts, 4);
    frame->_key = key;
    onTrack(CodecH264);
    onFrame(frame);
}

void RtpProcess::onTrack(CodecId codec) {
    if (!_muxer || (_only_audio && getTrackType(codec) != TrackAudio)) {
        return;
    }
    for (auto &t : _muxer->getTracks(false)) {
        if (t->getTrackType() == getTrackType(codec)) {
            return;
        }
    }
    if (auto track = makeTrack(codec)) {
        _muxer->addTrack(track);
    }
}

void RtpProcess::onFrame(const Frame::Ptr &frame) {
    if (!_muxer || (_only_audio && frame->getTrackType() != TrackAudio)) {
        return;
    }
    onTrack(frame->getCodecId());
    _muxer->inputFrame(frame);
}

bool RtpProcess::close(MediaSource &sender) {
    auto url = sender.getUrl();
    _poller->async(ifAlive(shared_from_this(), [url](const Ptr &self) {
        self->onDetach(SockException(Err_shutdown, "closed by user: " + url));
    }));
    return true;
}

float RtpProcess::getLossRate(MediaSource &, TrackType) {
    auto rate = _reorder.takeLossRate();
    _loss = rate;
    return _loss;
}

void RtpProcess::flushHeld() {
    if (!_muxer) {
        return;
    }
    _reorder.flush();
    _demuxer.flush();
    _muxer->flush();
}

void RtpProcess::onDetach(const SockException &ex) {
    if (_detached) {
        return;
    }
    _detached = true;
    InfoL << "rtp process detached: " << _stream_id << ", " << ex;
    // the stream unregisters now, whoever still holds the process
    _state = State::Refused;
    _pending.clear();
    flushHeld();
    _muxer.reset();
    if (auto cb = std::move(_on_detach)) {
        cb(ex);
    }
}

} // namespace mediakit
