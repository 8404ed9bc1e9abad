#include "mediakit/Rtp/RtpProcess.h"

#include "mediakit/Common/PublishAdmission.h"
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
    _h264.setOutput([this](std::string annexb, uint64_t pts, bool key) {
        auto frame = FrameImp::create(CodecH264, std::move(annexb), pts, pts, 4);
        frame->_key = key;
        onFrame(frame);
    });
    _demuxer.setOnFrame([this](const Frame::Ptr &frame) { onFrame(frame); });
    _demuxer.setOnTrack([this](CodecId codec) { onTrack(codec); });
    _demuxer.setOnTracksComplete([this]() {
        if (_muxer) {
            _muxer->addTrackCompleted();
        }
    });
}

RtpProcess::~RtpProcess() {
    InfoL << "rtp process ended: " << _stream_id << ", bytes " << _total_bytes;
}

std::string RtpProcess::getOriginUrl(MediaSource &) const {
    return "rtp://" + kDefaultVhost + "/rtp/" + _stream_id;
}

bool RtpProcess::alive() {
    if (_stop_check) {
        _last_data.resetTime();
        return true;
    }
    auto timeout = mINI::Instance().get(RtpProxy::kTimeoutSec).as<uint64_t>();
    return _last_data.elapsedTime() < timeout * 1000;
}

bool RtpProcess::inputRtp(const RtpHeader &rtp, const std::shared_ptr<SockInfo> &peer) {
    _last_data.resetTime();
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
    if (!rtp.payload_size) {
        return;
    }
    if (rtp.pt == 98) {
        _h264.inputRtp(rtp);
    } else {
        _demuxer.input(rtp.payload, rtp.payload_size);
    }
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

void RtpProcess::onDetach(const SockException &ex) {
    if (_detached) {
        return;
    }
    _detached = true;
    InfoL << "rtp process detached: " << _stream_id << ", " << ex;
    // the stream unregisters now, whoever still holds the process
    _state = State::Refused;
    _pending.clear();
    _muxer.reset();
    if (auto cb = std::move(_on_detach)) {
        cb(ex);
    }
}

} // namespace mediakit
