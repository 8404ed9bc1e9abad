/*
 * Takes the tracks and frames of one stream and hands them to protocol outputs, recorders and,
 * once somebody asks for it, a frame ring that RTP senders read from. Outputs and senders come
 * from factories in a process-wide registry; a muxer copies the output factories while it is
 * constructed, so a later registration does not reach it. The muxer is also the listener of its
 * outputs' sources: it puts questions about readers and pollers to its delegate first and answers
 * itself when the delegate has no answer. Recorder changes are posted to the owner poller, and
 * _slots_mtx guards the recorder and ring pointers because reader counts are asked from other
 * threads.
 */
#include "mediakit/Common/MultiMediaSourceMuxer.h"

#include "mediakit/Common/Stamp.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

using namespace toolkit;

namespace mediakit {

namespace {

// One mutex covers both kinds of factory. Users copy the factories out and call them after
// unlocking, so a factory may itself use the registry without deadlocking.
struct Registry {
    std::mutex mtx;
    std::vector<std::pair<std::string, MultiMediaSourceMuxer::OutputFactory>> outputs;  // in registration order
    MultiMediaSourceMuxer::SenderFactory sender;
};

// A function-local static is built on first use, so code that registers during static
// initialisation finds it ready.
Registry &registry() {
    static Registry reg;
    return reg;
}

std::atomic<size_t> g_live_muxers{0};

// Names the stream when nobody else does.
class PlaceholderSource : public MediaSource {
public:
    // Passed as the sender when the muxer questions its delegate without a real source at hand.
    // This class never registers itself.
    explicit PlaceholderSource(const MediaTuple &tuple) : MediaSource("schema", tuple) {}
    int readerCount() override { return 0; }
};

} // namespace

// Registering a protocol again swaps its factory in place. The protocol keeps its position, which
// decides where its output stands when muxers made afterwards deliver tracks and frames.
void MultiMediaSourceMuxer::registerOutput(const std::string &protocol, OutputFactory factory) {
    auto &reg = registry();
    std::lock_guard<std::mutex> lck(reg.mtx);
    for (auto &entry : reg.outputs) {
        if (entry.first == protocol) {
            entry.second = std::move(factory);
            return;
        }
    }
    reg.outputs.emplace_back(protocol, std::move(factory));
}

void MultiMediaSourceMuxer::registerSender(SenderFactory factory) {
    auto &reg = registry();
    std::lock_guard<std::mutex> lck(reg.mtx);
    reg.sender = std::move(factory);
}

size_t MultiMediaSourceMuxer::liveCount() {
    return g_live_muxers;
}

MultiMediaSourceMuxer::MultiMediaSourceMuxer(const MediaTuple &tuple, float duration_sec, const ProtocolOption &option)
    : _tuple(tuple), _option(option) {
    ++g_live_muxers;
    // Has to come before the placeholder and the outputs are made, since they are named from
    // _tuple: an empty vhost with "live" and "cam" becomes kDefaultVhost/live/cam for all of them.
    if (_tuple.vhost.empty()) {
        _tuple.vhost = kDefaultVhost;
    }
    // made here: asked for from any thread
    _placeholder = std::make_shared<PlaceholderSource>(_tuple);
    // Only a starting choice: getOwnerPoller() replaces it once the delegate names another poller.
    _poller = EventPollerPool::Instance().getPoller(true);
    _created_on_poller = _poller->isCurrentThread();
    decltype(Registry::outputs) factories;
    {
        auto &reg = registry();
        std::lock_guard<std::mutex> lck(reg.mtx);
        factories = reg.outputs;
    }
    for (auto &[protocol, factory] : factories) {
        if (option.enabled(protocol)) {
            // A factory may return null, and the stream then simply runs without that output.
            if (auto out = factory(_tuple, option, duration_sec)) {
                _outputs.push_back(std::move(out));
            }
        }
    }
    for (auto &slot : _recorders) {
        if (option.recorderEnabled(slot.kind)) {
            slot.sink = Recorder::createRecorder(slot.kind, _tuple, option);
            // The flag reflects what was really created: an enabled recorder that could not be
            // made stays marked as not recording.
            slot.recording = bool(slot.sink);
        }
    }
    enableAudio(option.enable_audio);
    enableMuteAudio(option.add_mute_audio);
}

MultiMediaSourceMuxer::~MultiMediaSourceMuxer() {
    --g_live_muxers;
    // the archive recorder closes before the HLS and MP4 recorders, all of them before the outputs
    _ring.reset();
    // Members are destroyed after this body, so whatever is reset here goes before _outputs. The
    // result of recorderSlot() is used unchecked, so each of these kinds must have a slot.
    for (auto kind : {Recorder::type_ky, Recorder::type_hls, Recorder::type_mp4}) {
        recorderSlot(kind)->sink.reset();
    }
}

MediaSource &MultiMediaSourceMuxer::placeholder() { return *_placeholder; }

std::string MultiMediaSourceMuxer::displayUrl() const {
    if (auto d = getDelegate()) {
        auto url = d->getOriginUrl(const_cast<MultiMediaSourceMuxer *>(this)->placeholder());
        if (!url.empty()) {
            return url;
        }
    }
    return _tuple.shortUrl();
}

// Needs a muxer already held by a shared_ptr, because setOutputListeners() uses
// shared_from_this(); it cannot be called from the constructor.
void MultiMediaSourceMuxer::setMediaListener(const std::weak_ptr<MediaSourceEvent> &listener) {
    setDelegate(listener);
    setOutputListeners();
}

void MultiMediaSourceMuxer::setOutputListeners() {
    // The outputs get the muxer rather than the delegate, so that its own overrides answer first.
    // The reference is weak because the muxer owns the outputs, and a strong one would keep both
    // alive forever.
    std::weak_ptr<MediaSourceEvent> self = std::static_pointer_cast<MediaSourceEvent>(shared_from_this());
    for (auto &out : _outputs) {
        out->setListener(self);
    }
    for (auto &slot : _recorders) {
        // the MP4 recorder registers no source of its own
        if (auto out = std::dynamic_pointer_cast<ProtocolOutput>(slot.sink); out && slot.kind != Recorder::type_mp4) {
            out->setListener(self);
        }
    }
}

// The sink is a parameter so that totalReaderCount() can pass the copy it took under the lock;
// slot.sink itself must not be read here.
int MultiMediaSourceMuxer::recorderReaders(const RecorderSlot &slot, const MediaSinkInterface::Ptr &sink) const {
    if (!sink) {
        return 0;
    }
    switch (slot.kind) {
        case Recorder::type_mp4:
            return _option.mp4_as_player ? 1 : 0;
        // the archive keeps its stream alive whatever its own readers
        case Recorder::type_ky:
            return 1;
        default: {
            auto out = std::dynamic_pointer_cast<ProtocolOutput>(sink);
            return out ? out->readerCount() : 0;
        }
    }
}

// Adds up outputs, recorders and frame ring. With two outputs of 2 and 1 readers, an MP4 recorder
// counted as a player, a running archive and one ring reader, the result is 3 + 1 + 1 + 1 = 6.
int MultiMediaSourceMuxer::totalReaderCount() {
    int n = 0;
    for (auto &out : _outputs) {
        n += out->readerCount();
    }
    // asked from any thread while the owner thread may plug recorders in or out
    MediaSinkInterface::Ptr sinks[std::size(_recorders)];
    FrameRing::Ptr ring;
    {
        // The lock covers just the copying. The copies keep each sink and the ring alive while
        // they are counted, even if the owner thread drops them meanwhile.
        std::lock_guard<std::mutex> lck(_slots_mtx);
        for (size_t i = 0; i < std::size(_recorders); ++i) {
            sinks[i] = _recorders[i].sink;
        }
        ring = _ring;
    }
    for (size_t i = 0; i < std::size(_recorders); ++i) {
        n += recorderReaders(_recorders[i], sinks[i]);
    }
    n += ring ? int(ring->readerCount()) : 0;
    return n;
}

int MultiMediaSourceMuxer::totalReaderCount(MediaSource &sender) {
    if (auto d = getDelegate()) {
        int n = d->totalReaderCount(sender);
        // A delegate's 0 is a real answer and is returned; only a negative value means it does not
        // count readers.
        if (n >= 0) {
            return n;
        }
    }
    return totalReaderCount();
}

bool MultiMediaSourceMuxer::isEnabled() {
    auto now = getCurrentMillisecond();
    auto delay = mINI::Instance().get(General::kStreamNoneReaderDelayMS).as<uint64_t>();
    // Only a yes is remembered. With a delay of 20000 ms and a yes at 100000, calls up to 119999
    // return true without asking anybody, and the call at 120000 looks again. A no is checked anew
    // on each call, so a new reader is noticed at once.
    if (_enabled && now - _enabled_check_ms < delay) {
        return true;
    }
    bool enabled = false;
    for (auto &out : _outputs) {
        enabled = enabled || out->isEnabled();
    }
    enabled = enabled || (_ring && _ring->readerCount());
    for (auto &slot : _recorders) {
        // a recorder that is no output of its own wants frames while it exists
        if (auto out = std::dynamic_pointer_cast<ProtocolOutput>(slot.sink)) {
            enabled = enabled || out->isEnabled();
        } else {
            enabled = enabled || bool(slot.sink);
        }
    }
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
    // A delegate that names no poller leaves the current one in place. The delegate was asked
    // before the lock was taken, so its code does not run under _poller_mtx.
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

std::optional<bool> MultiMediaSourceMuxer::onOwnerPoller(MediaSource &) {
    // the delegate's poller when it names one, as getOwnerPoller answers
    if (auto d = getDelegate()) {
        // This tests whether there is an answer, not what it is: a delegate saying false is
        // returned as false, and only an empty optional falls through to _poller. Unlike
        // getOwnerPoller(), nothing is stored.
        if (auto on = d->onOwnerPoller(placeholder())) {
            return on;
        }
    }
    std::lock_guard<std::mutex> lck(_poller_mtx);
    return _poller->isCurrentThread();
}

// Returns null for a number that is no recorder kind, which makes setupRecord() and isRecording()
// answer false.
MultiMediaSourceMuxer::RecorderSlot *MultiMediaSourceMuxer::recorderSlot(int type) {
    for (auto &slot : _recorders) {
        if (slot.kind == type) {
            return &slot;
        }
    }
    return nullptr;
}

MediaSinkInterface::Ptr MultiMediaSourceMuxer::makeRecorder(MediaSource *sender, Recorder::type kind) {
    auto tuple = sender ? sender->getMediaTuple() : _tuple;
    auto rec = Recorder::createRecorder(kind, tuple, _option);
    if (!rec) {
        return nullptr;
    }
    // A recorder started in mid-stream has missed onTrackReady(), so the tracks ready by now are
    // added here.
    for (auto &track : MediaSink::getTracks(true)) {
        rec->addTrack(track);
    }
    return rec;
}

// True means that the kind exists and the work was posted, not that a recorder is running;
// isRecording() shows the outcome later. The sender is held weakly and may be gone when the task
// runs, in which case the muxer's own tuple names the recording.
bool MultiMediaSourceMuxer::setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                                        size_t max_second) {
    if (!recorderSlot(type)) {
        return false;
    }
    std::weak_ptr<MediaSource> weak_sender = sender.weak_from_this();
    auto task = ifAlive(shared_from_this(), [weak_sender, type, start, custom_path, max_second](const Ptr &self) {
        auto sender = weak_sender.lock();
        auto &slot = *self->recorderSlot(type);
        MediaSinkInterface::Ptr old;
        // A running archive is not restarted for a new path; the two roots are compared only to
        // log the difference.
        if (start && slot.sink && type == Recorder::type_ky) {
            auto tuple = sender ? sender->getMediaTuple() : self->_tuple;
            auto running = Recorder::getRecordPath(Recorder::type_ky, tuple, self->_option.ky_save_path);
            auto asked = Recorder::getRecordPath(Recorder::type_ky, tuple, custom_path);
            if (asked != running) {
                WarnL << "archive of " << self->displayUrl() << " keeps writing below " << running
                      << ", not below another root " << asked;
            }
        }
        // Starting a recorder that already runs changes neither the sink nor its options. The
        // options are written first because makeRecorder() passes _option on to the new recorder.
        if (start && !slot.sink) {
            if (type == Recorder::type_hls) {
                self->_option.hls_save_path = custom_path;
            } else if (type == Recorder::type_mp4) {
                self->_option.mp4_save_path = custom_path;
                self->_option.mp4_max_second = max_second;
            } else {
                self->_option.ky_save_path = custom_path;
            }
            auto rec = self->makeRecorder(sender.get(), slot.kind);
            if (auto out = std::dynamic_pointer_cast<ProtocolOutput>(rec); out && type != Recorder::type_mp4) {
                out->setListener(std::static_pointer_cast<MediaSourceEvent>(self));
            }
            // The recorder is built and given its listener before the lock is taken, so other
            // threads see either none or a prepared one.
            std::lock_guard<std::mutex> lck(self->_slots_mtx);
            slot.sink = std::move(rec);
        } else if (!start && slot.sink) {
            std::lock_guard<std::mutex> lck(self->_slots_mtx);
            old = std::move(slot.sink);  // released outside the lock
        }
        slot.recording = bool(slot.sink);
        // the MP4 recorder as a player, and the archive, count as readers: a stream read by one of
        // them alone has none left when it stops
        if (sender &&
            ((type == Recorder::type_mp4 && self->_option.mp4_as_player) || (type == Recorder::type_ky && old))) {
            // Must stay outside the locked blocks above, because totalReaderCount() takes
            // _slots_mtx, which is not recursive. Starting the archive reports nothing, since old
            // is set only by a stop.
            self->onReaderChanged(*sender, self->totalReaderCount());
        }
    });
    auto poller = getOwnerPoller();
    poller->async(std::move(task));
    return true;
}

bool MultiMediaSourceMuxer::isRecording(MediaSource &, int type) {
    auto slot = recorderSlot(type);
    return slot && slot->recording;
}

uint64_t MultiMediaSourceMuxer::getTimeStamp(MediaSource &, TrackType type) {
    if (type != TrackVideo && type != TrackAudio) {
        return 0;
    }
    // Slot 0 holds video and slot 1 audio, as onTrackFrame() fills them.
    return _last_dts[type == TrackVideo ? 0 : 1];
}

void MultiMediaSourceMuxer::forEachMediaTrack(MediaSource &, bool ready, const TrackVisitor &visit) const {
    MediaSink::forEachTrack(ready, visit);
}

MultiMediaSourceMuxer::FrameRing::Ptr MultiMediaSourceMuxer::getFrameRing() {
    // Made on first demand, so a stream without frame readers caches nothing here.
    if (!_ring) {
        std::weak_ptr<MultiMediaSourceMuxer> weak = shared_from_this();
        EventPoller::Ptr poller;
        {
            std::lock_guard<std::mutex> lck(_poller_mtx);
            poller = _poller;
        }
        // frame readers come and go as readers of the placeholder: with the muxer as its listener, its
        // reader count, and the no-reader check armed on it, are those of the whole stream
        placeholder().setListener(std::static_pointer_cast<MediaSourceEvent>(shared_from_this()));
        auto size = _option.ringSize("frame");
        auto ring = FrameRing::create(size.max_behind, size.max_cache, 3, [weak, poller](size_t count) {
            // The count is passed on through the poller rather than handled inside the ring's
            // callback. The weak reference keeps the ring, which the muxer owns, from holding the
            // muxer.
            poller->async(ifAlive(weak, [count](const Ptr &self) { self->onReaderChanged(self->placeholder(), int(count)); }));
        });
        // Published under the lock because totalReaderCount() copies the pointer from other
        // threads.
        std::lock_guard<std::mutex> lck(_slots_mtx);
        _ring = std::move(ring);
    }
    return _ring;
}

void MultiMediaSourceMuxer::startSendRtp(MediaSource &, const SendRtpArgs &args, const SendRtpCB &cb) {
    startSendRtp(args, cb);
}

void MultiMediaSourceMuxer::startSendRtp(const SendRtpArgs &args, const SendRtpCB &cb) {
    SenderFactory factory;
    {
        auto &reg = registry();
        std::lock_guard<std::mutex> lck(reg.mtx);
        factory = reg.sender;
    }
    if (!factory) {
        cb(0, SockException(Err_other, "no sender installed"));
        return;
    }
    // The ring exists from here on, so frames arriving while the sender is still starting are
    // already written to it.
    auto ring = getFrameRing();
    auto sender = factory(getOwnerPoller());
    std::weak_ptr<MultiMediaSourceMuxer> weak = shared_from_this();
    auto ssrc = args.ssrc;
    auto tracks = MediaSink::getTracks(true);
    sender->startSend(args, [weak, sender, ssrc, cb, ring, tracks](uint16_t port, const SockException &ex) {
        // the caller hears of a stream gone meanwhile
        auto self = weak.lock();
        // A failed start, or a muxer that died meanwhile, ends here: the sender never enters
        // _senders and the caller gets the error.
        if (ex || !self) {
            cb(port, ex ? ex : SockException(Err_other, "stream is gone"));
            return;
        }
        for (auto &track : tracks) {
            sender->addTrack(track);
        }
        sender->addTrackCompleted();
        // The callback is stored in the sender itself, so a strong reference would form a cycle.
        std::weak_ptr<StreamSender> weak_sender = sender;
        sender->setOnClose(ifAlive(weak, [ssrc, weak_sender](const Ptr &self, const SockException &ex) {
            auto it = self->_senders.find(ssrc);
            // Guards against a late close. If sender A was replaced by B under the same ssrc, A's
            // close finds B in the map and leaves it running.
            if (it == self->_senders.end() || it->second != weak_sender.lock()) {
                return;
            }
            WarnL << "stream:" << self->displayUrl() << " stop send rtp:" << ssrc << ", reason:" << ex;
            self->_senders.erase(it);
            NoticeCenter::Instance().emitEvent(kBroadcastSendRtpStopped, *self, ssrc, ex);
        }));
        sender->attachRing(ring);
        // Drops the map's hold on an earlier sender with the same ssrc.
        self->_senders[ssrc] = sender;
        cb(port, ex);
    });
}

bool MultiMediaSourceMuxer::stopSendRtp(MediaSource &, const std::string &ssrc) {
    return stopSendRtp(ssrc);
}

bool MultiMediaSourceMuxer::stopSendRtp(const std::string &ssrc) {
    // An empty ssrc stops every sender. Entries leave the map here, so a close reported afterwards
    // finds nothing and emits no kBroadcastSendRtpStopped.
    if (ssrc.empty()) {
        bool any = !_senders.empty();
        _senders.clear();
        return any;
    }
    return _senders.erase(ssrc) > 0;
}

void MultiMediaSourceMuxer::forEachSink(const std::function<void(MediaSinkInterface &)> &fn) {
    for (auto &out : _outputs) {
        fn(*out);
    }
    for (auto &slot : _recorders) {
        // a copy: a recorder stopped meanwhile lives until the step ends
        if (auto sink = slot.sink) {
            fn(*sink);
        }
    }
}

bool MultiMediaSourceMuxer::onTrackReady(const Track::Ptr &track) {
    bool taken = false;
    // The call stands before "|| taken" on purpose: the other way round, the first sink to accept
    // the track would keep all later ones from being offered it.
    forEachSink([&](MediaSinkInterface &sink) { taken = sink.addTrack(track) || taken; });
    return taken;
}

void MultiMediaSourceMuxer::onAllTrackReady() {
    // Computed afresh because the tracks may have been reset since the last time.
    _has_video = false;
    for (auto &t : MediaSink::getTracks(true)) {
        _has_video = _has_video || t->getTrackType() == TrackVideo;
    }
    // Sets the same delegate again for the sake of setOutputListeners(): the outputs made in the
    // constructor have no listener until then, and need one before addTrackCompleted() lets them
    // go on.
    setMediaListener(getDelegate());
    forEachSink([](MediaSinkInterface &sink) { sink.addTrackCompleted(); });
    InfoL << "stream ready: " << displayUrl();
}

void MultiMediaSourceMuxer::onResetTracks() {
    forEachSink([](MediaSinkInterface &sink) { sink.resetTracks(); });
    // Cached frames belong to the old tracks and would not fit the new ones.
    if (_ring) {
        _ring->clearCache();
    }
}

void MultiMediaSourceMuxer::onLoss() { breakGroup(); }

// Reaches the outputs and the ring; recorders are not told of the break.
void MultiMediaSourceMuxer::breakGroup() {
    for (auto &out : _outputs) {
        out->breakGroup();
    }
    if (_ring) {
        _ring->breakGroup();
    }
}

bool MultiMediaSourceMuxer::onTrackFrame(const Frame::Ptr &frame_in) {
    Frame::Ptr frame = frame_in;
    if (_option.modify_stamp) {
        uint64_t dts, pts;
        // Video and audio each have their own stamp state. The revised stamps go on a new frame
        // object, leaving the caller's frame as it was.
        _stamps[frame->getTrackType() == TrackVideo ? 0 : 1].revise(frame->dts(), frame->pts(), dts, pts);
        frame = std::make_shared<FrameStamp>(frame_in, dts, pts);
    }
    if (frame->getTrackType() == TrackVideo || frame->getTrackType() == TrackAudio) {
        // Stored after the revision, so getTimeStamp() reports the stamps that the outputs
        // receive.
        _last_dts[frame->getTrackType() == TrackVideo ? 0 : 1] = frame->dts();
    }
    bool taken = false;
    // the outputs, the recorders, then the frame ring
    for (auto &out : _outputs) {
        // As in onTrackReady(), the call comes first so that each output gets the frame.
        taken = out->inputFrame(frame) || taken;
    }
    for (auto &slot : _recorders) {
        if (auto sink = slot.sink) {
            taken = sink->inputFrame(frame) || taken;
        }
    }
    if (_ring) {
        // without video every audio frame is a place to start
        bool key = frame->getTrackType() == TrackVideo ? frame->keyFrame() : !_has_video;
        // The ring keeps frames beyond this call, so it needs one that owns its data. A frame
        // written here counts as taken even if the ring has no reader.
        _ring->write(Frame::getCacheAbleFrame(frame), key);
        taken = true;
    }
    return taken;
}

} // namespace mediakit
