/*
 * Keeps the process-wide registry of live sources and passes questions and commands about a source
 * to the listener that owns it. A source registers under vhost, app, stream and schema, its
 * listener is told, and a broadcast follows that findAsync waits for. Lookups take the registry
 * lock shared, while for_each_media walks a snapshot reused for a short time. Sources must be held
 * by a shared_ptr before they register, because the registry keeps only weak references. Callbacks
 * and broadcasts run after the registry lock is released, so they may use the registry themselves.
 */
#include "mediakit/Common/MediaSource.h"

#include "toolkit/Network/Session.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <shared_mutex>
#include <tuple>

using namespace toolkit;

namespace mediakit {

std::string getOriginTypeString(MediaOriginType type) {
    switch (type) {
    case MediaOriginType::unknown: return "unknown";
    case MediaOriginType::rtmp_push: return "rtmp_push";
    case MediaOriginType::rtsp_push: return "rtsp_push";
    case MediaOriginType::rtp_push: return "rtp_push";
    case MediaOriginType::pull: return "pull";
    case MediaOriginType::ffmpeg_pull: return "ffmpeg_pull";
    case MediaOriginType::mp4_vod: return "mp4_vod";
    case MediaOriginType::device_chn: return "device_chn";
    case MediaOriginType::rtc_push: return "rtc_push";
    case MediaOriginType::srt_push: return "srt_push";
    }
    return "unknown";
}

// Accepts a name that can stand as one path component. Two dots in a row are refused anywhere, so
// "a..b" fails while "a.b" passes.
bool isSafeName(const std::string &name) {
    if (name.empty() || name == "." || name.find("..") != std::string::npos) {
        return false;
    }
    // Read as unsigned so that the bytes of UTF-8 names, 0x80 and up, pass; as negative chars they
    // would count as control characters.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
            return false;
        }
    }
    return true;
}

bool MediaInfo::parse(const std::string &url) {
    full_url = url;
    app.clear();
    stream.clear();
    auto pos = url.find("://");
    std::string rest = url;
    if (pos != std::string::npos) {
        schema = url.substr(0, pos);
        rest = url.substr(pos + 3);
    }
    auto q = rest.find('?');
    if (q != std::string::npos) {
        params = rest.substr(q + 1);
        rest.resize(q);
    }
    auto slash = rest.find('/');
    std::string host_port = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // host, [v6 host] or either with ":port"
    auto colon = host_port.rfind(':');
    auto bracket = host_port.rfind(']');
    // The last colon starts a port only if it follows the closing bracket or is the only colon. In
    // "[::1]" it lies inside the brackets and in a bare "::1" there are two, so neither has a
    // port.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
        (bracket != std::string::npos || host_port.find(':') == colon)) {
        port = uint16_t(atoi(host_port.c_str() + colon + 1));
        host_port.resize(colon);
    }
    if (host_port.size() > 1 && host_port.front() == '[' && host_port.back() == ']') {
        host_port = host_port.substr(1, host_port.size() - 2);
    }
    host = host_port;
    vhost = kDefaultVhost;
    // The last vhost parameter wins, and the host stands in when there is none or it is empty. A
    // name that isSafeName refuses leaves the default vhost in place.
    if (mINI::Instance().get(General::kEnableVhost).as<bool>()) {
        std::string v;
        for (auto &kv : split(params, "&")) {
            if (kv.rfind("vhost=", 0) == 0) {
                v = kv.substr(6);
            }
        }
        v = v.empty() ? host : v;
        if (isSafeName(v)) {
            vhost = v;
        }
    }
    auto sep = path.find('/');
    if (sep == std::string::npos) {
        return false;
    }
    auto a = path.substr(0, sep);
    auto s = path.substr(sep + 1);
    if (!isSafeName(a) || !isSafeName(s)) {
        return false;
    }
    app = std::move(a);
    stream = std::move(s);
    return true;
}

// ---- events ----

std::string MediaSourceEvent::getOriginUrl(MediaSource &sender) const {
    return sender.getUrl();
}

// No value means that there is no poller to compare with, which callers must keep apart from
// false, the answer for a different thread.
std::optional<bool> MediaSourceEvent::onOwnerPoller(MediaSource &sender) {
    auto poller = getOwnerPoller(sender);
    return poller ? std::optional<bool>(poller->isCurrentThread()) : std::nullopt;
}

void MediaSourceEvent::onReaderChanged(MediaSource &sender, int size) {
    // size counts the readers of this one source. The stream's other outputs may still have some,
    // so the total is asked before the check is armed.
    if (size > 0 || sender.totalReaderCount() > 0) {
        return;
    }
    sender.armNoneReaderCheck();
}

// Answers with an error before returning, so a caller waiting for cb is not left hanging.
void MediaSourceEvent::startSendRtp(MediaSource &, const SendRtpArgs &, const SendRtpCB &cb) {
    cb(0, SockException(Err_other, "not implemented"));
}

void MediaSourceEventInterceptor::setDelegate(const std::weak_ptr<MediaSourceEvent> &delegate) {
    // An interceptor that was its own delegate would forward each call to itself without end. Only
    // this direct case is caught, not a ring of several interceptors.
    if (delegate.lock().get() == this) {
        throw std::invalid_argument("can not set self as a delegate");
    }
    std::lock_guard<std::mutex> lck(_delegate_mtx);
    _delegate = delegate;
}

// Hands out a strong reference and releases the lock, so the delegate lives through the forwarded
// call and may itself change the delegate meanwhile.
std::shared_ptr<MediaSourceEvent> MediaSourceEventInterceptor::getDelegate() const {
    std::lock_guard<std::mutex> lck(_delegate_mtx);
    return _delegate.lock();
}

MediaOriginType MediaSourceEventInterceptor::getOriginType(MediaSource &sender) const {
    auto d = getDelegate();
    return d ? d->getOriginType(sender) : MediaSourceEvent::getOriginType(sender);
}
std::string MediaSourceEventInterceptor::getOriginUrl(MediaSource &sender) const {
    auto d = getDelegate();
    return d ? d->getOriginUrl(sender) : MediaSourceEvent::getOriginUrl(sender);
}
std::shared_ptr<SockInfo> MediaSourceEventInterceptor::getOriginSock(MediaSource &sender) const {
    auto d = getDelegate();
    return d ? d->getOriginSock(sender) : nullptr;
}
bool MediaSourceEventInterceptor::close(MediaSource &sender) {
    auto d = getDelegate();
    return d ? d->close(sender) : false;
}
int MediaSourceEventInterceptor::totalReaderCount(MediaSource &sender) {
    auto d = getDelegate();
    // Negative means unknown, not zero: the source then falls back on its own readerCount.
    return d ? d->totalReaderCount(sender) : -1;
}
void MediaSourceEventInterceptor::onReaderChanged(MediaSource &sender, int size) {
    auto d = getDelegate();
    // Without a delegate the base behaviour still runs, so a source that loses its last reader has
    // its check armed all the same.
    d ? d->onReaderChanged(sender, size) : MediaSourceEvent::onReaderChanged(sender, size);
}
void MediaSourceEventInterceptor::onRegist(MediaSource &sender, bool regist) {
    if (auto d = getDelegate()) {
        d->onRegist(sender, regist);
    }
}
float MediaSourceEventInterceptor::getLossRate(MediaSource &sender, TrackType type) {
    auto d = getDelegate();
    return d ? d->getLossRate(sender, type) : -1;
}
uint64_t MediaSourceEventInterceptor::getTimeStamp(MediaSource &sender, TrackType type) {
    auto d = getDelegate();
    return d ? d->getTimeStamp(sender, type) : 0;
}
EventPoller::Ptr MediaSourceEventInterceptor::getOwnerPoller(MediaSource &sender) {
    auto d = getDelegate();
    return d ? d->getOwnerPoller(sender) : nullptr;
}
std::optional<bool> MediaSourceEventInterceptor::onOwnerPoller(MediaSource &sender) {
    auto d = getDelegate();
    return d ? d->onOwnerPoller(sender) : std::nullopt;
}
bool MediaSourceEventInterceptor::setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path,
                                              size_t max_second) {
    auto d = getDelegate();
    return d ? d->setupRecord(sender, type, start, custom_path, max_second) : false;
}
bool MediaSourceEventInterceptor::isRecording(MediaSource &sender, int type) {
    auto d = getDelegate();
    return d ? d->isRecording(sender, type) : false;
}
void MediaSourceEventInterceptor::forEachMediaTrack(MediaSource &sender, bool ready, const TrackVisitor &visit) const {
    if (auto d = getDelegate()) d->forEachMediaTrack(sender, ready, visit);
}
void MediaSourceEventInterceptor::startSendRtp(MediaSource &sender, const SendRtpArgs &args, const SendRtpCB &cb) {
    auto d = getDelegate();
    d ? d->startSendRtp(sender, args, cb) : MediaSourceEvent::startSendRtp(sender, args, cb);
}
bool MediaSourceEventInterceptor::stopSendRtp(MediaSource &sender, const std::string &ssrc) {
    auto d = getDelegate();
    return d ? d->stopSendRtp(sender, ssrc) : false;
}

bool MediaSourceEventInterceptor::speed(MediaSource &sender, float speed) {
    auto d = getDelegate();
    return d ? d->speed(sender, speed) : false;
}

bool MediaSourceEventInterceptor::seekTo(MediaSource &sender, uint32_t stamp) {
    auto d = getDelegate();
    return d ? d->seekTo(sender, stamp) : false;
}

// Bytes per second, worked out anew at most once a second: 500000 bytes more after 2000 ms give
// 250000. Calls in between get the stored figure without taking the lock. The first call only sets
// the starting point and returns 0.
int BytesSpeed::getSpeed(uint64_t now) {
    const uint64_t taken = _last_ms.load(std::memory_order_acquire);
    // a reading taken before another caller's refresh is as fresh as that refresh
    if (taken != 0 && now < taken + 1000) {
        return _speed.load(std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> lck(_mtx);
    // the clock again under the lock: never behind a time another caller stored
    now = getCurrentMillisecond();
    const uint64_t last_ms = _last_ms.load(std::memory_order_relaxed);
    if (!last_ms) {
        _last_bytes = _bytes;
        _last_ms.store(now, std::memory_order_release);
        return 0;
    }
    // Tested again under the lock: a caller that waited while another refreshed finds less than a
    // second gone and takes that result, instead of dividing by a tiny or zero interval.
    if (now - last_ms >= 1000) {
        uint64_t bytes = _bytes;
        _speed.store(int((bytes - _last_bytes) * 1000 / (now - last_ms)), std::memory_order_relaxed);
        _last_bytes = bytes;
        // Stored after the speed with release order, so a caller that sees the new time without
        // the lock also sees the speed belonging to it.
        _last_ms.store(now, std::memory_order_release);
    }
    return _speed.load(std::memory_order_relaxed);
}

// ---- registry ----

namespace {

// The registered sources at one generation of the registry, in its order, held while listings use them.
struct Listing {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point made;
    // Strong references, so a source in the listing stays alive until the last user of the listing
    // lets go.
    std::vector<MediaSource::Ptr> sources;
};

struct Registry {
    using Key = std::tuple<std::string, std::string, std::string, std::string>; // vhost, app, stream, schema
    // shared by lookups and listings, which run at once; no source may die while it is held
    std::shared_mutex mtx;
    // The bare pointer only tells whose entry it is, which still works in the source's destructor
    // when the weak reference has expired. Access to the source goes through the weak reference.
    std::map<Key, std::pair<MediaSource *, std::weak_ptr<MediaSource>>> sources;
    // Changed with sources, under mtx held alone.
    std::atomic<uint64_t> generation{0};
    // The last listing made, which the listings after it share while the registry stays as it was,
    // so that listings take no count of each source (listings at once passed each count between
    // their cores). Under listing_mtx.
    std::mutex listing_mtx;
    std::shared_ptr<const Listing> listing;
    bool expiry_armed = false; // a delayed task lets go of the listing once it is old
    // A listing is shared, and held, this long at most: a source that its owners let go of without
    // unregistering it lives no longer than that for the listings' sake.
    static constexpr std::chrono::milliseconds kListingShared{100};

    // Call it after each change to sources while mtx is still held, or currentListing would go on
    // handing out a listing of the old set.
    void changed() { generation.fetch_add(1, std::memory_order_release); }

    // never destroyed: sources owned by poller threads may still go away during process exit
    static Registry &instance() {
        static Registry *r = new Registry;
        return *r;
    }
};

// An empty wanted value matches everything.
bool matches(const std::string &want, const std::string &have) {
    return want.empty() || want == have;
}

} // namespace

MediaSource::MediaSource(const std::string &schema, const MediaTuple &tuple)
    : _schema(schema), _tuple(tuple), _create_stamp(uint64_t(time(nullptr))) {
    registerDefaultConfig();
    // Filled in before the key is used; find replaces an empty vhost in the same way, so both
    // sides arrive at the same key.
    if (_tuple.vhost.empty()) {
        _tuple.vhost = kDefaultVhost;
    }
    // The 5 covers "://" and the two slashes, so the appends below need no second allocation.
    _url.reserve(_schema.size() + _tuple.vhost.size() + _tuple.app.size() + _tuple.stream.size() + 5);
    _url.append(_schema).append("://").append(_tuple.vhost).append(1, '/').append(_tuple.app).append(1, '/');
    _url.append(_tuple.stream);
    _default_poller = EventPollerPool::Instance().getPoller();
}

MediaSource::~MediaSource() {
    if (_none_reader_task) {
        _none_reader_task->cancel();
    }
    auto &reg = Registry::instance();
    std::lock_guard<std::shared_mutex> lck(reg.mtx);
    auto it = reg.sources.find({_tuple.vhost, _tuple.app, _tuple.stream, _schema});
    // A later source may have replaced this one under the same key, and its entry must stay.
    // Unlike unregist, this removal tells nobody.
    if (it != reg.sources.end() && it->second.first == this) {
        reg.sources.erase(it);
        reg.changed();
    }
    // the owners' slots a slot at a time: left to their own destructors, a long chain would recurse
    // as deep as it is long
    for (auto slot = std::move(_listener_slots); slot;) slot = std::move(slot->before);
}

int MediaSource::getBytesSpeed(TrackType type, uint64_t now) {
    // An invalid or out-of-range type asks for the whole stream. That sum also holds bytes booked
    // under types that are no real track, such as the TrackTitle bytes of HLS segments.
    if (type == TrackInvalid || type >= TrackMax) {
        int total = 0;
        for (auto &s : _speed) {
            total += s.getSpeed(now);
        }
        return total;
    }
    return _speed[type].getSpeed(now);
}

void MediaSource::addBytes(TrackType type, size_t bytes) {
    if (type >= 0 && type < TrackMax) {
        _speed[type].add(bytes);
    }
}

int MediaSource::totalReaderCount() {
    return owner().totalReaderCount();
}

std::vector<Track::Ptr> MediaSource::getTracks(bool ready) const {
    std::vector<Track::Ptr> tracks;
    forEachTrack(ready, [&tracks](const Track::Ptr &track) { tracks.push_back(track); });
    return tracks;
}

void MediaSource::forEachTrack(bool ready, const TrackVisitor &visit) const {
    // Without a listener nothing is visited, so getTracks returns an empty list.
    if (auto l = lockListener()) l->forEachMediaTrack(const_cast<MediaSource &>(*this), ready, visit);
}

void MediaSource::setListener(const std::weak_ptr<MediaSourceEvent> &listener) {
    std::lock_guard<std::mutex> lck(_listener_mtx);
    // the same listener again (an owner sets it on each of its outputs whenever its own changes)
    // needs no slot
    if (auto *now = _listener_slots.get();
        now && !now->listener.owner_before(listener) && !listener.owner_before(now->listener)) {
        // Neither pointer orders before the other, so both share one control block. This
        // comparison needs no lock on the listener and also works once it has expired.
        return;
    }
    // The new slot takes over the old chain instead of freeing it, because readers follow
    // _listener without a lock and may still be looking at an older slot. Slots therefore live as
    // long as the source.
    _listener_slots = std::make_unique<ListenerSlot>(ListenerSlot{listener, std::move(_listener_slots)});
    // Release order pairs with the acquire loads in getListener and lockListener: whoever sees the
    // pointer sees a fully built slot.
    _listener.store(_listener_slots.get(), std::memory_order_release);
}

std::weak_ptr<MediaSourceEvent> MediaSource::getListener() const {
    const auto *slot = _listener.load(std::memory_order_acquire);
    return slot ? slot->listener : std::weak_ptr<MediaSourceEvent>();
}

std::shared_ptr<MediaSourceEvent> MediaSource::lockListener() const {
    const auto *slot = _listener.load(std::memory_order_acquire);
    return slot ? slot->listener.lock() : nullptr;
}

MediaOriginType MediaSource::getOriginType() const {
    return owner().getOriginType();
}

std::string MediaSource::getOriginUrl() const {
    return owner().getOriginUrl();
}

std::shared_ptr<SockInfo> MediaSource::getOriginSock() const {
    return owner().getOriginSock();
}

// Owner's methods answer from the listener it holds; when that is null they fall back on a fixed
// value or on what the source itself knows.
MediaOriginType MediaSource::Owner::getOriginType() const {
    return _listener ? _listener->getOriginType(_source) : MediaOriginType::unknown;
}

std::string MediaSource::Owner::getOriginUrl() const {
    return _listener ? _listener->getOriginUrl(_source) : _source.getUrl();
}

void MediaSource::Owner::getOriginUrl(std::string &out) const {
    if (_listener) {
        out = _listener->getOriginUrl(_source);
    } else {
        out.assign(_source.getUrl());
    }
}

std::shared_ptr<SockInfo> MediaSource::Owner::getOriginSock() const {
    return _listener ? _listener->getOriginSock(_source) : nullptr;
}

int MediaSource::Owner::totalReaderCount() {
    int n = _listener ? _listener->totalReaderCount(_source) : -1;
    if (n < 0) {
        n = _source.readerCount();
    }
    // listings count from several threads at once: the most seen wins
    int most = _source._total_readers_history.load(std::memory_order_relaxed);
    // A failed exchange reloads most, so the loop ends as soon as the stored value is no longer
    // smaller. With 5 stored and n 7, another thread storing 8 first makes this one stop and leave
    // 8.
    while (n > most && !_source._total_readers_history.compare_exchange_weak(most, n, std::memory_order_relaxed)) {
    }
    return n;
}

float MediaSource::Owner::getLossRate(TrackType type) {
    return _listener ? _listener->getLossRate(_source, type) : -1;
}

EventPoller::Ptr MediaSource::Owner::getOwnerPoller() {
    if (_listener) {
        if (auto p = _listener->getOwnerPoller(_source)) {
            return p;
        }
    }
    return _source._default_poller;
}

bool MediaSource::Owner::onOwnerPoller() {
    if (_listener) {
        // Only a missing answer falls through to the default poller; an answer of false is
        // returned as it is.
        if (auto on = _listener->onOwnerPoller(_source)) {
            return *on;
        }
    }
    return _source._default_poller->isCurrentThread();
}

bool MediaSource::Owner::isRecording(int type) {
    return _listener ? _listener->isRecording(_source, type) : false;
}

bool MediaSource::close(bool force) {
    auto l = lockListener();
    if (!l) {
        return false;
    }
    // force skips only the reader check; a source without a listener has nobody to close it and
    // returned false above.
    if (!force && totalReaderCount() > 0) {
        return false;
    }
    return l->close(*this);
}

float MediaSource::getLossRate(TrackType type) {
    return owner().getLossRate(type);
}

uint64_t MediaSource::getTimeStamp(TrackType type) {
    auto l = lockListener();
    return l ? l->getTimeStamp(*this, type) : 0;
}

EventPoller::Ptr MediaSource::getOwnerPoller() {
    return owner().getOwnerPoller();
}

bool MediaSource::setupRecord(int type, bool start, const std::string &custom_path, size_t max_second) {
    auto l = lockListener();
    if (!l) {
        WarnL << "未设置MediaSource的事件监听者，setupRecord失败:" << getUrl();
        return false;
    }
    return l->setupRecord(*this, type, start, custom_path, max_second);
}

bool MediaSource::isRecording(int type) {
    return owner().isRecording(type);
}

void MediaSource::startSendRtp(const MediaSourceEvent::SendRtpArgs &args, const MediaSourceEvent::SendRtpCB &cb) {
    auto l = lockListener();
    if (!l) {
        cb(0, SockException(Err_other, "source has no owner"));
        return;
    }
    l->startSendRtp(*this, args, cb);
}

bool MediaSource::stopSendRtp(const std::string &ssrc) {
    auto l = lockListener();
    return l ? l->stopSendRtp(*this, ssrc) : false;
}

bool MediaSource::speed(float speed) {
    auto l = lockListener();
    return l ? l->speed(*this, speed) : false;
}

bool MediaSource::seekTo(uint32_t stamp) {
    auto l = lockListener();
    return l ? l->seekTo(*this, stamp) : false;
}

void MediaSource::onReaderChanged(int size) {
    if (auto l = lockListener()) {
        l->onReaderChanged(*this, size);
    } else {
        // A plain event object supplies the default behaviour, so a source without an owner still
        // gets its check for missing readers.
        MediaSourceEvent().onReaderChanged(*this, size);
    }
}

void MediaSource::armNoneReaderCheck() {
    auto delay = mINI::Instance().get(General::kStreamNoneReaderDelayMS).as<uint64_t>();
    auto poller = getOwnerPoller();
    // Moved to the owner poller so that replacing the task happens on one thread. Cancelling the
    // former task makes the delay run from the latest call.
    poller->async(ifAlive(shared_from_this(), [delay, poller](const Ptr &self) {
        if (self->_none_reader_task) {
            self->_none_reader_task->cancel();
        }
        self->_none_reader_task = poller->doDelayTask(delay, ifAlive(self, [](const Ptr &self) -> uint64_t {
            // Counted again after the delay: a reader who came back in the meantime keeps the
            // event from going out.
            if (self->totalReaderCount() == 0) {
                NoticeCenter::Instance().emitEvent(kBroadcastStreamNoneReader, *self);
            }
            // Zero ends the delayed task; any other value would run it again after that many
            // milliseconds.
            return 0;
        }));
    }));
}

void MediaSource::regist() {
    auto &reg = Registry::instance();
    {
        std::lock_guard<std::shared_mutex> lck(reg.mtx);
        // Replaces whatever holds the key. The replaced source no longer matches the entry, so its
        // own unregist returns false and leaves this one alone.
        reg.sources[{_tuple.vhost, _tuple.app, _tuple.stream, _schema}] = {this, weak_from_this()};
        reg.changed();
    }
    onRegistered();
}

bool MediaSource::registIfAbsent() {
    auto &reg = Registry::instance();
    {
        std::lock_guard<std::shared_mutex> lck(reg.mtx);
        auto &slot = reg.sources[{_tuple.vhost, _tuple.app, _tuple.stream, _schema}];
        // A slot just created by the lookup has an empty weak reference and counts as expired, as
        // does one whose source has died. Only a living source blocks the registration.
        if (!slot.second.expired()) {
            return false;
        }
        slot = {this, weak_from_this()};
        reg.changed();
    }
    onRegistered();
    return true;
}

void MediaSource::onRegistered() {
    InfoL << "媒体注册:" << getUrl();
    if (auto l = lockListener()) {
        // The owner hears of it before the broadcast, so its own state can be up to date when
        // other listeners react.
        l->onRegist(*this, true);
    }
    NoticeCenter::Instance().emitEvent(kBroadcastMediaChanged, true, static_cast<MediaSource &>(*this));
}

bool MediaSource::unregist() {
    auto &reg = Registry::instance();
    {
        std::lock_guard<std::shared_mutex> lck(reg.mtx);
        auto it = reg.sources.find({_tuple.vhost, _tuple.app, _tuple.stream, _schema});
        // Lets the removal be announced once at most: a second call, or one by a source that was
        // replaced, finds no entry of its own.
        if (it == reg.sources.end() || it->second.first != this) {
            return false;
        }
        reg.sources.erase(it);
        reg.changed();
    }
    InfoL << "媒体注销:" << getUrl();
    if (auto l = lockListener()) {
        l->onRegist(*this, false);
    }
    NoticeCenter::Instance().emitEvent(kBroadcastMediaChanged, false, static_cast<MediaSource &>(*this));
    return true;
}

MediaSource::Ptr MediaSource::find(const std::string &schema, const std::string &vhost, const std::string &app,
                                   const std::string &id, bool from_mp4) {
    if (from_mp4) {
        return nullptr; // no file-backed sources in this kit
    }
    auto &reg = Registry::instance();
    std::shared_lock<std::shared_mutex> lck(reg.mtx);
    auto it = reg.sources.find({vhost.empty() ? kDefaultVhost : vhost, app, id, schema});
    // Gives null as well when the entry is still there but its source is already being destroyed.
    return it == reg.sources.end() ? nullptr : it->second.second.lock();
}

MediaSource::Ptr MediaSource::find(const std::string &vhost, const std::string &app, const std::string &id, bool from_mp4) {
    if (from_mp4) {
        return nullptr;
    }
    auto &reg = Registry::instance();
    std::shared_lock<std::shared_mutex> lck(reg.mtx);
    Registry::Key key{vhost.empty() ? kDefaultVhost : vhost, app, id, ""};
    // Schema is the last part of the key, so the sources of one stream lie side by side and the
    // scan can stop at the first key of another stream. The first living one in schema order is
    // returned, "hls" before "rtmp" for instance.
    for (auto it = reg.sources.lower_bound(key); it != reg.sources.end(); ++it) {
        auto &k = it->first;
        if (std::get<0>(k) != std::get<0>(key) || std::get<1>(k) != app || std::get<2>(k) != id) {
            break;
        }
        if (auto src = it->second.second.lock()) {
            return src;
        }
    }
    return nullptr;
}

namespace {

// Lets go of the registry's listing once it is kListingShared old (its sources outside the lock: the
// last hold of a source unregisters it).
void armListingExpiry() {
    EventPollerPool::Instance().getPoller()->doDelayTask(Registry::kListingShared.count(), []() -> uint64_t {
        auto &reg = Registry::instance();
        std::shared_ptr<const Listing> expired; // let go of after the lock
        std::lock_guard<std::mutex> lck(reg.listing_mtx);
        if (reg.listing) {
            const auto age = std::chrono::steady_clock::now() - reg.listing->made;
            // Rounded up so that the task never wakes too early: a listing 60 ms old gives 40
            // more. Rounding down 0.4 ms would give 0, which ends the task with the listing still
            // held.
            if (age < Registry::kListingShared) {
                // a newer listing: its own time
                return uint64_t(std::chrono::ceil<std::chrono::milliseconds>(Registry::kListingShared - age).count());
            }
            expired = std::move(reg.listing);
        }
        // Cleared under the same lock that currentListing takes to test it, so the next new
        // listing arms a task again.
        reg.expiry_armed = false;
        return 0; // the lock ends before the expired listing
    });
}

// The registry's listing when it is of the registry's generation and recent, else a new one.
std::shared_ptr<const Listing> currentListing() {
    auto &reg = Registry::instance();
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<const Listing> replaced; // let go of after the lock
    {
        std::lock_guard<std::mutex> lck(reg.listing_mtx);
        // Both tests are needed: the generation catches registered and removed sources, the age
        // limits how long a listing keeps alive a source that its owners have dropped.
        if (reg.listing && reg.listing->generation == reg.generation.load(std::memory_order_acquire) &&
            now - reg.listing->made < Registry::kListingShared) {
            return reg.listing;
        }
    }
    auto fresh = std::make_shared<Listing>();
    fresh->made = now;
    {
        std::shared_lock<std::shared_mutex> lck(reg.mtx);
        // Read under the shared lock, which keeps writers out, so the number belongs to exactly
        // the sources copied below.
        fresh->generation = reg.generation.load(std::memory_order_relaxed);
        // room for every source first: no growth, so no throw that would let go of a source (maybe
        // its last hold, whose end unregisters) under the lock
        fresh->sources.reserve(reg.sources.size());
        for (auto &entry : reg.sources) {
            if (auto src = entry.second.second.lock()) fresh->sources.push_back(std::move(src));
        }
    }
    bool arm = false;
    {
        std::lock_guard<std::mutex> lck(reg.listing_mtx);
        // Threads that found the listing stale together may each build one. The last stored is
        // shared from then on, and each thread returns its own.
        replaced = std::move(reg.listing);
        reg.listing = fresh;
        // The exchange lets only the first caller arm the task; while one is pending, newer
        // listings rely on it.
        arm = !std::exchange(reg.expiry_armed, true);
    }
    if (arm) armListingExpiry();
    return fresh;
}

} // namespace

void MediaSource::for_each_media(const std::function<void(const Ptr &src)> &cb, const std::string &schema,
                                 const std::string &vhost, const std::string &app, const std::string &stream) {
    // The snapshot is walked without the registry lock, so cb may find, register or unregister
    // sources. It may therefore also be given a source that was unregistered after the listing was
    // made.
    const auto listing = currentListing();
    const auto &sources = listing->sources;
    for (size_t i = 0; i < sources.size(); ++i) {
        // the next source's first lines are fetched during this one's visit
        if (i + 1 < sources.size()) {
            const auto *next = reinterpret_cast<const char *>(sources[i + 1].get());
            for (int line = 0; line < 4; ++line) __builtin_prefetch(next + 64 * line);
        }
        const auto &src = *sources[i];
        if (matches(vhost, src.getVhost()) && matches(app, src.getApp()) && matches(stream, src.getId()) &&
            matches(schema, src.getSchema())) {
            cb(sources[i]);
        }
    }
}

// Calls cb on the session's poller with the source, or with null when the wait runs out.
// Registration, the first lookup and the timer may all try to finish, from different threads.
void MediaSource::findAsync(const MediaInfo &info, const std::shared_ptr<Session> &session,
                            const std::function<void(const Ptr &src)> &cb) {
    auto poller = session->getPoller();
    std::weak_ptr<Session> weak_session = session;
    struct Wait {
        std::atomic<bool> done{false};
        DelayTask::Ptr timer;
    };
    auto wait = std::make_shared<Wait>();
    auto finish = [wait, poller, weak_session, cb](const Ptr &src) {
        // The first caller to set the flag delivers the answer; the others leave here.
        if (wait->done.exchange(true)) {
            return;
        }
        // The address of wait is the listener's tag. The listener holds finish and thereby wait,
        // so no other call can get the same address while it is in place.
        NoticeCenter::Instance().delListener(wait.get(), kBroadcastMediaChanged);
        // the timer is only touched on the poller that set it
        poller->async([wait, src, answer = ifAlive(weak_session, [cb](const auto &, const Ptr &src) { cb(src); })]() mutable {
            if (wait->timer) {
                wait->timer->cancel();
            }
            answer(src);
        });
    };
    // listen first, then look, so a registration in between is not missed
    NoticeCenter::Instance().addListener(wait.get(), kBroadcastMediaChanged, [info, finish](bool regist, MediaSource &src) {
        // regist is tested first because a removal may be announced from a source's destructor,
        // where shared_from_this would throw.
        if (regist && src.getSchema() == info.schema && src.getVhost() == info.vhost && src.getApp() == info.app &&
            src.getId() == info.stream) {
            finish(src.shared_from_this());
        }
    });
    if (auto src = find(info.schema, info.vhost, info.app, info.stream)) {
        finish(src);
        return;
    }
    auto max_wait = mINI::Instance().get(General::kMaxStreamWaitTimeMS).as<uint64_t>();
    poller->async([wait, poller, max_wait, finish]() {
        // The answer may have been given before this task ran, and a timer set now would have
        // nobody to cancel it.
        if (wait->done) {
            return;
        }
        wait->timer = poller->doDelayTask(max_wait, [finish]() -> uint64_t {
            finish(nullptr);
            return 0;
        });
    });
    std::function<void()> close_player = ifAlive(
        weak_session, [](const auto &session) { session->shutdown(SockException(Err_shutdown, "stream not found")); });
    // Sent last, with the listener in place and the timer requested, so a handler that starts the
    // stream right away has its registration noticed. It can also call close_player to end the
    // session without waiting for the time-out.
    NoticeCenter::Instance().emitEvent(kBroadcastNotFoundStream, info, static_cast<SockInfo &>(*session), close_player);
}

} // namespace mediakit
