#include "mediakit/Common/MultiMediaSourceMuxer.h"

#include "mediakit/Common/Stamp.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Rtp/RtpSender.h"
#include "mediakit/Ts/TsMediaSourceMuxer.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

using namespace toolkit;

namespace mediakit {

namespace {

std::mutex g_factory_mtx;
std::map<std::string, MultiMediaSourceMuxer::OutputFactory> &factories() {
    static std::map<std::string, MultiMediaSourceMuxer::OutputFactory> map;
    return map;
}

std::atomic<size_t> g_live_muxers{0};

ProtocolOutput::Ptr makeOutput(const std::string &name, const MediaTuple &tuple, const ProtocolOption &option, float dur) {
    MultiMediaSourceMuxer::OutputFactory factory;
    {
        std::lock_guard<std::mutex> lck(g_factory_mtx);
        auto it = factories().find(name);
        if (it == factories().end()) {
            return nullptr;
        }
        factory = it->second;
    }
    return factory(tuple, option, dur);
}

// Names the stream when nobody else does.
class PlaceholderSource : public MediaSource {
public:
    explicit PlaceholderSource(const MediaTuple &tuple) : MediaSource("schema", tuple) {}
    int readerCount() override { return 0; }
};

int readersOf(const MediaSinkInterface::Ptr &sink) {
    auto out = std::dynamic_pointer_cast<ProtocolOutput>(sink);
    return out ? out->readerCount() : 0;
}

} // namespace

void MultiMediaSourceMuxer::registerOutput(const std::string &protocol, OutputFactory factory) {
    std::lock_guard<std::mutex> lck(g_factory_mtx);
    factories()[protocol] = std::move(factory);
}

size_t MultiMediaSourceMuxer::liveCount() {
    return g_live_muxers;
}

MultiMediaSourceMuxer::MultiMediaSourceMuxer(const MediaTuple &tuple, float duration_sec, const ProtocolOption &option)
    : _tuple(tuple), _option(option) {
    ++g_live_muxers;
    if (_tuple.vhost.empty()) {
        _tuple.vhost = kDefaultVhost;
    }
    _poller = EventPollerPool::Instance().getPoller(true);
    _created_on_poller = _poller->isCurrentThread();
    if (option.enable_rtmp) {
        _rtmp = makeOutput("rtmp", _tuple, option, duration_sec);
    }
    if (option.enable_rtsp) {
        _rtsp = makeOutput("rtsp", _tuple, option, duration_sec);
    }
    if (option.enable_hls) {
        _hls = Recorder::createRecorder(Recorder::type_hls, _tuple, option);
    }
    if (option.enable_ky) {
        _ky = Recorder::createRecorder(Recorder::type_ky, _tuple, option);
    }
    if (option.enable_mp4) {
        _mp4 = Recorder::createRecorder(Recorder::type_mp4, _tuple, option);
    }
    if (option.enable_ts) {
        _ts = std::make_shared<TsMediaSourceMuxer>(_tuple, option);
    }
    if (option.enable_fmp4) {
        _fmp4 = makeOutput("fmp4", _tuple, option, duration_sec);
    }
    _recording[0] = bool(_hls);
    _recording[1] = bool(_mp4);
    _recording[2] = bool(_ky);
    enableAudio(option.enable_audio);
    enableMuteAudio(option.add_mute_audio);
}

MultiMediaSourceMuxer::~MultiMediaSourceMuxer() {
    --g_live_muxers;
    _ring.reset();
    _ky.reset();
    _hls.reset();
    _mp4.reset();
}

MediaSource &MultiMediaSourceMuxer::placeholder() {
    if (!_placeholder) {
        _placeholder = std::make_shared<PlaceholderSource>(_tuple);
    }
    return *_placeholder;
}

std::string MultiMediaSourceMuxer::displayUrl() const {
    if (auto d = getDelegate()) {
        auto url = d->getOriginUrl(const_cast<MultiMediaSourceMuxer *>(this)->placeholder());
        if (!url.empty()) {
            return url;
        }
    }
    return _tuple.shortUrl();
}

void MultiMediaSourceMuxer::setMediaListener(const std::weak_ptr<MediaSourceEvent> &listener) {
    setDelegate(listener);
    setOutputListeners();
}

void MultiMediaSourceMuxer::setOutputListeners() {
    std::weak_ptr<MediaSourceEvent> self = std::static_pointer_cast<MediaSourceEvent>(shared_from_this());
    for (auto &out : {_rtmp, _rtsp, _ts, _fmp4}) {
        if (out) {
            out->setListener(self);
        }
    }
    for (auto &rec : {_hls, _ky}) {
        if (auto out = std::dynamic_pointer_cast<ProtocolOutput>(rec)) {
            out->setListener(self);
        }
    }
}

int MultiMediaSourceMuxer::totalReaderCount() {
    int n = 0;
    for (auto &out : {_rtsp, _rtmp, _ts, _fmp4}) {
        n += out ? out->readerCount() : 0;
    }
    // asked from any thread while the owner thread may plug recorders in or out
    MediaSinkInterface::Ptr hls, mp4, ky;
    FrameRing::Ptr ring;
    {
        std::lock_guard<std::mutex> lck(_slots_mtx);
        hls = _hls;
        mp4 = _mp4;
        ky = _ky;
        ring = _ring;
    }
    n += (mp4 && _option.mp4_as_player) ? 1 : 0;
    n += readersOf(hls);
    n += ky ? 1 : 0;
    n += ring ? int(ring->readerCount()) : 0;
    return n;
}

int MultiMediaSourceMuxer::totalReaderCount(MediaSource &sender) {
    if (auto d = getDelegate()) {
        int n = d->totalReaderCount(sender);
        if (n >= 0) {
            return n;
        }
    }
    return totalReaderCount();
}

bool MultiMediaSourceMuxer::isEnabled() {
    auto now = getCurrentMillisecond();
    auto delay = mINI::Instance().get(General::kStreamNoneReaderDelayMS).as<uint64_t>();
    if (_enabled && now - _enabled_check_ms < delay) {
        return true;
    }
    bool enabled = false;
    for (auto &out : {_rtmp, _rtsp, _ts, _fmp4}) {
        enabled = enabled || (out && out->isEnabled());
    }
    enabled = enabled || (_ring && _ring->readerCount());
    for (auto &rec : {_hls, _ky}) {
        if (auto out = std::dynamic_pointer_cast<ProtocolOutput>(rec)) {
            enabled = enabled || out->isEnabled();
        } else {
            enabled = enabled || bool(rec);
        }
    }
    enabled = enabled || bool(_mp4);
    _enabled = enabled;
    if (enabled) {
        _enabled_check_ms = now;
    }
    return enabled;
}

EventPoller::Ptr MultiMediaSourceMuxer::getOwnerPoller() {
    EventPoller::Ptr owner;
    if (auto d = getDelegate()) {
        owner = d->getOwnerPoller(placeholder());
    }
    // asked from any thread
    std::lock_guard<std::mutex> lck(_poller_mtx);
    if (owner && owner != _poller) {
        WarnL << "OwnerPoller changed " << _poller->getThreadName() << " -> " << owner->getThreadName() << " : "
              << displayUrl();
        _poller = owner;
    }
    return _poller;
}

EventPoller::Ptr MultiMediaSourceMuxer::getOwnerPoller(MediaSource &) {
    return getOwnerPoller();
}

MediaSinkInterface::Ptr &MultiMediaSourceMuxer::recorderSlot(int type) {
    return type == Recorder::type_hls ? _hls : (type == Recorder::type_mp4 ? _mp4 : _ky);
}

MediaSinkInterface::Ptr MultiMediaSourceMuxer::makeRecorder(MediaSource *sender, int type) {
    auto tuple = sender ? sender->getMediaTuple() : _tuple;
    auto rec = Recorder::createRecorder(Recorder::type(type), tuple, _option);
    if (!rec) {
        return nullptr;
    }
    for (auto &track : MediaSink::getTracks(true)) {
        rec->addTrack(track);
    }
    return rec;
}

bool MultiMediaSourceMuxer::setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                                        size_t max_second) {
    if (type != Recorder::type_hls && type != Recorder::type_mp4 && type != Recorder::type_ky) {
        return false;
    }
    std::weak_ptr<MultiMediaSourceMuxer> weak = shared_from_this();
    std::weak_ptr<MediaSource> weak_sender = sender.weak_from_this();
    auto task = [weak, weak_sender, type, start, custom_path, max_second]() {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto sender = weak_sender.lock();
        auto &slot = self->recorderSlot(type);
        MediaSinkInterface::Ptr old;
        if (start && slot && type == Recorder::type_ky) {
            auto tuple = sender ? sender->getMediaTuple() : self->_tuple;
            auto running = Recorder::getRecordPath(Recorder::type_ky, tuple, self->_option.ky_save_path);
            auto asked = Recorder::getRecordPath(Recorder::type_ky, tuple, custom_path);
            if (asked != running) {
                WarnL << "archive of " << self->displayUrl() << " keeps writing below " << running
                      << ", not below another root " << asked;
            }
        }
        if (start && !slot) {
            if (type == Recorder::type_hls) {
                self->_option.hls_save_path = custom_path;
            } else if (type == Recorder::type_mp4) {
                self->_option.mp4_save_path = custom_path;
                self->_option.mp4_max_second = max_second;
            } else {
                self->_option.ky_save_path = custom_path;
            }
            auto rec = self->makeRecorder(sender.get(), type);
            if (auto out = std::dynamic_pointer_cast<ProtocolOutput>(rec); out && type != Recorder::type_mp4) {
                out->setListener(std::static_pointer_cast<MediaSourceEvent>(self));
            }
            std::lock_guard<std::mutex> lck(self->_slots_mtx);
            slot = std::move(rec);
        } else if (!start && slot) {
            std::lock_guard<std::mutex> lck(self->_slots_mtx);
            old = std::move(slot); // released outside the lock
        }
        self->_recording[type == Recorder::type_hls ? 0 : (type == Recorder::type_mp4 ? 1 : 2)] = bool(slot);
        // the MP4 recorder as a player, and the archive, count as readers: a stream read by one of
        // them alone has none left when it stops
        if (sender && ((type == Recorder::type_mp4 && self->_option.mp4_as_player) || (type == Recorder::type_ky && old))) {
            self->onReaderChanged(*sender, self->totalReaderCount());
        }
    };
    auto poller = getOwnerPoller();
    poller->async(std::move(task));
    return true;
}

bool MultiMediaSourceMuxer::isRecording(MediaSource &, int type) {
    switch (type) {
    case Recorder::type_hls: return _recording[0];
    case Recorder::type_mp4: return _recording[1];
    case Recorder::type_ky: return _recording[2];
    default: return false;
    }
}

uint64_t MultiMediaSourceMuxer::getTimeStamp(MediaSource &, TrackType type) {
    if (type != TrackVideo && type != TrackAudio) {
        return 0;
    }
    return _last_dts[type == TrackVideo ? 0 : 1];
}

std::vector<Track::Ptr> MultiMediaSourceMuxer::getMediaTracks(MediaSource &, bool ready) const {
    return MediaSink::getTracks(ready);
}

MultiMediaSourceMuxer::FrameRing::Ptr MultiMediaSourceMuxer::getFrameRing() {
    if (!_ring) {
        std::weak_ptr<MultiMediaSourceMuxer> weak = shared_from_this();
        EventPoller::Ptr poller;
        {
            std::lock_guard<std::mutex> lck(_poller_mtx);
            poller = _poller;
        }
        auto ring = FrameRing::create(256, 4096, 3, [weak, poller](size_t count) {
            poller->async([weak, count]() {
                if (auto self = weak.lock()) {
                    self->onReaderChanged(self->placeholder(), int(count));
                }
            });
        });
        std::lock_guard<std::mutex> lck(_slots_mtx);
        _ring = std::move(ring);
    }
    return _ring;
}

void MultiMediaSourceMuxer::startSendRtp(MediaSource &, const SendRtpArgs &args, const SendRtpCB &cb) {
    startSendRtp(args, cb);
}

void MultiMediaSourceMuxer::startSendRtp(const SendRtpArgs &args, const SendRtpCB &cb) {
    auto ring = getFrameRing();
    auto sender = std::make_shared<RtpSender>(getOwnerPoller());
    std::weak_ptr<MultiMediaSourceMuxer> weak = shared_from_this();
    auto ssrc = args.ssrc;
    auto tracks = MediaSink::getTracks(true);
    sender->startSend(args, [weak, sender, ssrc, cb, ring, tracks](uint16_t port, const SockException &ex) {
        auto self = weak.lock();
        if (ex || !self) {
            cb(port, ex ? ex : SockException(Err_other, "stream is gone"));
            return;
        }
        for (auto &track : tracks) {
            sender->addTrack(track);
        }
        sender->addTrackCompleted();
        std::weak_ptr<RtpSender> weak_sender = sender;
        sender->setOnClose([weak, ssrc, weak_sender](const SockException &ex) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            auto it = self->_senders.find(ssrc);
            if (it == self->_senders.end() || it->second != weak_sender.lock()) {
                return;
            }
            WarnL << "stream:" << self->displayUrl() << " stop send rtp:" << ssrc << ", reason:" << ex;
            self->_senders.erase(it);
            NoticeCenter::Instance().emitEvent(kBroadcastSendRtpStopped, static_cast<MultiMediaSourceMuxer &>(*self), ssrc, ex);
        });
        sender->attachRing(ring);
        self->_senders[ssrc] = sender;
        cb(port, ex);
    });
}

bool MultiMediaSourceMuxer::stopSendRtp(MediaSource &, const std::string &ssrc) {
    return stopSendRtp(ssrc);
}

bool MultiMediaSourceMuxer::stopSendRtp(const std::string &ssrc) {
    if (ssrc.empty()) {
        bool any = !_senders.empty();
        _senders.clear();
        return any;
    }
    return _senders.erase(ssrc) > 0;
}

void MultiMediaSourceMuxer::forEachSink(const std::function<void(MediaSinkInterface &)> &fn) {
    MediaSinkInterface::Ptr order[] = {_rtmp, _rtsp, _ts, _fmp4, _hls, _ky, _mp4};
    for (auto &sink : order) {
        if (sink) {
            fn(*sink);
        }
    }
}

bool MultiMediaSourceMuxer::onTrackReady(const Track::Ptr &track) {
    bool taken = false;
    forEachSink([&](MediaSinkInterface &sink) { taken = sink.addTrack(track) || taken; });
    return taken;
}

void MultiMediaSourceMuxer::onAllTrackReady() {
    _has_video = false;
    for (auto &t : MediaSink::getTracks(true)) {
        _has_video = _has_video || t->getTrackType() == TrackVideo;
    }
    setMediaListener(getDelegate());
    forEachSink([](MediaSinkInterface &sink) { sink.addTrackCompleted(); });
    InfoL << "stream ready: " << displayUrl();
}

void MultiMediaSourceMuxer::onResetTracks() {
    forEachSink([](MediaSinkInterface &sink) { sink.resetTracks(); });
    if (_ring) {
        _ring->clearCache();
    }
}

bool MultiMediaSourceMuxer::onTrackFrame(const Frame::Ptr &frame_in) {
    Frame::Ptr frame = frame_in;
    if (_option.modify_stamp) {
        uint64_t dts, pts;
        _stamps[frame->getTrackType() == TrackVideo ? 0 : 1].revise(frame->dts(), frame->pts(), dts, pts);
        frame = std::make_shared<FrameStamp>(frame_in, dts, pts);
    }
    if (frame->getTrackType() == TrackVideo || frame->getTrackType() == TrackAudio) {
        _last_dts[frame->getTrackType() == TrackVideo ? 0 : 1] = frame->dts();
    }
    bool taken = false;
    // frame order: rtmp, rtsp, ts, hls, archive, mp4, fmp4, then the frame ring
    MediaSinkInterface *order[] = {_rtmp.get(), _rtsp.get(), _ts.get(), _hls.get(), _ky.get(), _mp4.get(), _fmp4.get()};
    for (auto sink : order) {
        if (sink) {
            taken = sink->inputFrame(frame) || taken;
        }
    }
    if (_ring) {
        // without video every audio frame is a place to start
        bool key = frame->getTrackType() == TrackVideo ? frame->keyFrame() : !_has_video;
        _ring->write(Frame::getCacheAbleFrame(frame), key);
        taken = true;
    }
    return taken;
}

} // namespace mediakit
