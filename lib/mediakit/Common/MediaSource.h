#pragma once
// Media sources: the registry every protocol's source joins, and the events a source reports to its
// owner (the muxer, and through it whoever feeds the stream).

#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Common/config.h"
#include "mediakit/Extension/Track.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/TimeTicker.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace toolkit {
class Session;
class SocketHelper;
}

namespace mediakit {

enum class MediaOriginType : uint8_t {
    unknown = 0,
    rtmp_push,
    rtsp_push,
    rtp_push,
    pull,
    ffmpeg_pull,
    mp4_vod,
    device_chn,
    rtc_push,
    srt_push,
};

std::string getOriginTypeString(MediaOriginType type);

// True for a name that may become one path component: not empty, no "/", "\", "..", NUL or control
// characters.
bool isSafeName(const std::string &name);

class MediaTuple {
public:
    std::string vhost;
    std::string app;
    std::string stream;
    std::string params;
    // vhost "/" app "/" stream
    std::string shortUrl() const { return vhost + '/' + app + '/' + stream; }
};

// What a play or publish URL names.
class MediaInfo : public MediaTuple {
public:
    MediaInfo() = default;
    explicit MediaInfo(const std::string &url) { parse(url); }
    // schema://host[:port]/app/stream[?params]. The vhost is "__defaultVhost__" unless vhosts are on
    // (then the "vhost" parameter or the host). Returns false, leaving app and stream empty, when the
    // URL has no app and stream or when they are not safe names.
    bool parse(const std::string &url);
    std::string getUrl() const { return schema + "://" + shortUrl(); }

    std::string full_url;
    std::string schema;
    std::string host;
    uint16_t port = 0;
};

class MediaSource;
class MultiMediaSourceMuxer;

// What a source asks of its owner. Every operation has a default.
class MediaSourceEvent {
public:
    class SendRtpArgs {
    public:
        bool is_udp = true;
        bool use_ps = true;
        bool only_audio = false;
        // TCP: listen for the peer instead of connecting
        bool passive = false;
        uint8_t pt = 96;
        // decimal text (GB SSRCs have ten digits and may start with "0")
        std::string ssrc;
        uint16_t src_port = 0;
        uint16_t dst_port = 0;
        std::string dst_url;
        // UDP: stop when the peer's RTCP stays away
        bool udp_rtcp_timeout = false;
        // TCP passive: how long to wait for the peer
        uint32_t close_delay_ms = 0;
        // also receive the RTP the peer sends back on the connection, as stream rtp/<this id> ("": none)
        std::string recv_stream_id;
    };
    using SendRtpCB = std::function<void(uint16_t local_port, const toolkit::SockException &ex)>;

    virtual ~MediaSourceEvent() = default;

    virtual MediaOriginType getOriginType(MediaSource &) const { return MediaOriginType::unknown; }
    virtual std::string getOriginUrl(MediaSource &sender) const;
    virtual std::shared_ptr<toolkit::SockInfo> getOriginSock(MediaSource &) const { return nullptr; }
    // Closes the stream; false when this owner cannot.
    virtual bool close(MediaSource &) { return false; }
    // All readers of the stream, -1 when this owner does not count them.
    virtual int totalReaderCount(MediaSource &) { return -1; }
    // Default: when the stream has no reader left, wait general.streamNoneReaderDelayMS on the owner
    // poller and emit kBroadcastStreamNoneReader if it still has none.
    virtual void onReaderChanged(MediaSource &sender, int size);
    virtual void onRegist(MediaSource &, bool) {}
    // Loss of a track in percent, -1 when unknown.
    virtual float getLossRate(MediaSource &, TrackType) { return -1; }
    // Stamp (ms) of the newest frame of a track type the stream carried, 0 before any.
    virtual uint64_t getTimeStamp(MediaSource &, TrackType) { return 0; }
    virtual toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &) { return nullptr; }
    // Whether the calling thread is the owner poller's, none when this owner names no poller (as
    // getOwnerPoller, without taking a count on the poller, which every stream of it shares).
    virtual std::optional<bool> onOwnerPoller(MediaSource &sender);
    virtual bool setupRecord(MediaSource &, int /*type*/, bool /*start*/, const std::string & /*custom_path*/,
                             size_t /*max_second*/) {
        return false;
    }
    virtual bool isRecording(MediaSource &, int /*type*/) { return false; }
    // Calls visit with each track of the stream (only the ready ones when ready), without copying the
    // list; visit must not call back into this owner (it may run under the owner's lock).
    virtual void forEachMediaTrack(MediaSource &, bool /*ready*/, const TrackVisitor & /*visit*/) const {}
    virtual void startSendRtp(MediaSource &, const SendRtpArgs &, const SendRtpCB &cb);
    virtual bool stopSendRtp(MediaSource &, const std::string & /*ssrc*/) { return false; }
    // Playback speed of a replayed stream; false when this owner cannot change it.
    virtual bool speed(MediaSource &, float /*speed*/) { return false; }
    // Moves a replayed stream to a time stamp (ms); false when this owner cannot seek.
    virtual bool seekTo(MediaSource &, uint32_t /*stamp*/) { return false; }
};

// Hands every event to a delegate, or to the defaults when there is none.
class MediaSourceEventInterceptor : public MediaSourceEvent {
public:
    void setDelegate(const std::weak_ptr<MediaSourceEvent> &delegate);
    std::shared_ptr<MediaSourceEvent> getDelegate() const;

    MediaOriginType getOriginType(MediaSource &sender) const override;
    std::string getOriginUrl(MediaSource &sender) const override;
    std::shared_ptr<toolkit::SockInfo> getOriginSock(MediaSource &sender) const override;
    bool close(MediaSource &sender) override;
    int totalReaderCount(MediaSource &sender) override;
    void onReaderChanged(MediaSource &sender, int size) override;
    void onRegist(MediaSource &sender, bool regist) override;
    float getLossRate(MediaSource &sender, TrackType type) override;
    uint64_t getTimeStamp(MediaSource &sender, TrackType type) override;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender) override;
    std::optional<bool> onOwnerPoller(MediaSource &sender) override;
    bool setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path, size_t max_second) override;
    bool isRecording(MediaSource &sender, int type) override;
    void forEachMediaTrack(MediaSource &sender, bool ready, const TrackVisitor &visit) const override;
    void startSendRtp(MediaSource &sender, const SendRtpArgs &args, const SendRtpCB &cb) override;
    bool stopSendRtp(MediaSource &sender, const std::string &ssrc) override;
    bool speed(MediaSource &sender, float speed) override;
    bool seekTo(MediaSource &sender, uint32_t stamp) override;

private:
    mutable std::mutex _delegate_mtx;
    std::weak_ptr<MediaSourceEvent> _delegate;
};

// Bytes per second over a sliding second. Within the second the figure is read without the lock.
class BytesSpeed {
public:
    void add(size_t bytes) { _bytes += bytes; }
    // now_ms: a recent reading of getCurrentMillisecond (one serves several figures).
    int getSpeed(uint64_t now_ms);

private:
    std::atomic<uint64_t> _bytes{0};
    uint64_t _last_bytes = 0;
    // when the figure was taken (0: never), stored after the figure
    std::atomic<uint64_t> _last_ms{0};
    std::atomic<int> _speed{0};
    std::mutex _mtx;
};

// Base of every protocol's source. Thread rules: a source belongs to its owner poller; the getters,
// the registry functions and close/setupRecord/isRecording may be called from any thread.
class MediaSource : public std::enable_shared_from_this<MediaSource> {
public:
    using Ptr = std::shared_ptr<MediaSource>;

    MediaSource(const std::string &schema, const MediaTuple &tuple);
    virtual ~MediaSource();

    const std::string &getSchema() const { return _schema; }
    const std::string &getVhost() const { return _tuple.vhost; }
    const std::string &getApp() const { return _tuple.app; }
    const std::string &getId() const { return _tuple.stream; }
    const MediaTuple &getMediaTuple() const { return _tuple; }
    // schema://vhost/app/stream
    const std::string &getUrl() const { return _url; }

    // Seconds since the epoch when the source was made, and seconds alive.
    uint64_t getCreateStamp() const { return _create_stamp; }
    uint64_t getAliveSecond() const { return _ticker.createdTime() / 1000; }
    // Bytes per second of one track type, or of all with TrackInvalid.
    int getBytesSpeed(TrackType type = TrackInvalid) { return getBytesSpeed(type, toolkit::getCurrentMillisecond()); }
    // Both at a clock reading (getCurrentMillisecond) of the caller's: a listing reads it once for all.
    uint64_t getAliveSecond(uint64_t now_ms) const { return _ticker.createdTime(now_ms) / 1000; }
    int getBytesSpeed(TrackType type, uint64_t now_ms);

    // Readers of this source alone.
    virtual int readerCount() = 0;
    // The sessions of the players reading this source (sources without live players: none).
    virtual std::vector<std::shared_ptr<toolkit::SocketHelper>> getPlayerList() { return {}; }
    // Readers of the whole stream (every protocol and recorder), as the owner counts them.
    int totalReaderCount();
    int totalReaderCountHistory() const { return _total_readers_history.load(std::memory_order_relaxed); }

    // The tracks (only the ready ones when ready), as the owner lists them.
    std::vector<Track::Ptr> getTracks(bool ready = true) const;
    // The same tracks one by one, without copying the list (a listing of many sources reads their
    // tracks at once from several threads); visit must not call back into the source's owner.
    virtual void forEachTrack(bool ready, const TrackVisitor &visit) const;

    void setListener(const std::weak_ptr<MediaSourceEvent> &listener);
    std::weak_ptr<MediaSourceEvent> getListener() const;

    // The source's owner looked up once, for several questions in a row (each getter of the source
    // looks it up again); it answers as those getters do. Used while the source lives.
    class Owner {
    public:
        MediaOriginType getOriginType() const;
        std::string getOriginUrl() const;
        // The same into out, in the room it has (a listing reads it for every source).
        void getOriginUrl(std::string &out) const;
        std::shared_ptr<toolkit::SockInfo> getOriginSock() const;
        int totalReaderCount();
        float getLossRate(TrackType type);
        toolkit::EventPoller::Ptr getOwnerPoller();
        // Whether the calling thread is the owner poller's (a source without owner takes no hold
        // of its poller for the answer).
        bool onOwnerPoller();
        bool isRecording(int type);

    private:
        friend class MediaSource;
        Owner(MediaSource &source, std::shared_ptr<MediaSourceEvent> listener)
            : _source(source), _listener(std::move(listener)) {}

        MediaSource &_source;
        std::shared_ptr<MediaSourceEvent> _listener;
    };
    Owner owner() const { return Owner(const_cast<MediaSource &>(*this), lockListener()); }

    MediaOriginType getOriginType() const;
    std::string getOriginUrl() const;
    std::shared_ptr<toolkit::SockInfo> getOriginSock() const;
    // Closes the stream through its owner. Without force, a stream with readers is left alone.
    // Returns whether the close was accepted; the owner acts on its poller.
    bool close(bool force);
    float getLossRate(TrackType type);
    // Stamp (ms) of the newest frame of a track type, 0 before any (any thread).
    uint64_t getTimeStamp(TrackType type);
    // The poller the stream belongs to (never null).
    toolkit::EventPoller::Ptr getOwnerPoller();
    // Recorder kinds 0 HLS, 1 MP4, 99 archive.
    bool setupRecord(int type, bool start, const std::string &custom_path, size_t max_second);
    bool isRecording(int type);
    // Must be called on the owner poller.
    void startSendRtp(const MediaSourceEvent::SendRtpArgs &args, const MediaSourceEvent::SendRtpCB &cb);
    bool stopSendRtp(const std::string &ssrc);
    // Replay control through the owner (false when it cannot); call on the owner poller.
    bool speed(float speed);
    bool seekTo(uint32_t stamp);
    // A protocol's reader count changed (any thread).
    void onReaderChanged(int size);

    // Registry (derived classes call unregist() in their own destructor, while they are whole).
    // regist() replaces a source registered under the same names (the old one is told it
    // left) and emits kBroadcastMediaChanged(true); unregist() removes this source if it is the one
    // registered and emits kBroadcastMediaChanged(false).
    void regist();
    // Registers only when no source holds the names; false otherwise.
    bool registIfAbsent();
    bool unregist();

    static Ptr find(const std::string &schema, const std::string &vhost, const std::string &app, const std::string &id,
                    bool from_mp4 = false);
    // The same with a literal stream id (without it the literal would pick the overload below).
    static Ptr find(const std::string &schema, const std::string &vhost, const std::string &app, const char *id,
                    bool from_mp4 = false) {
        return find(schema, vhost, app, std::string(id), from_mp4);
    }
    // In any schema.
    static Ptr find(const std::string &vhost, const std::string &app, const std::string &id, bool from_mp4 = false);
    // Calls cb for each source registered when the walk began that matches, in key order; an empty
    // name matches anything. cb runs outside the registry lock. The sources walked are the
    // registry's last listing while the registry has not changed since, shared by every walk for up
    // to 100 ms and held as long: a walk takes no count of each source.
    static void for_each_media(const std::function<void(const Ptr &src)> &cb, const std::string &schema = "",
                               const std::string &vhost = "", const std::string &app = "",
                               const std::string &stream = "");
    // Finds the source of info for a player: at once when registered, otherwise emits
    // kBroadcastNotFoundStream and waits up to general.maxStreamWaitMS for it to register. cb runs
    // once on the session's poller, with null when the wait ran out or the session went away.
    static void findAsync(const MediaInfo &info, const std::shared_ptr<toolkit::Session> &session,
                          const std::function<void(const Ptr &src)> &cb);

protected:
    // Protocols add what they carry to the speed figures.
    void addBytes(TrackType type, size_t bytes);

private:
    friend class MediaSourceEvent;
    void armNoneReaderCheck();
    void onRegistered();
    // the listener, locked from its slot (no copy of the weak reference to take and give back)
    std::shared_ptr<MediaSourceEvent> lockListener() const;
    toolkit::DelayTask::Ptr _none_reader_task;

    std::string _schema;
    MediaTuple _tuple;
    std::string _url;  // schema://vhost/app/stream
    uint64_t _create_stamp;
    toolkit::Ticker _ticker;
    BytesSpeed _speed[TrackMax];
    std::atomic<int> _total_readers_history{0};
    // The listener as last set. A set publishes a new slot and keeps the ones before it until the
    // source dies, so that a reader takes no lock of the source: a listing reads every source from
    // several threads at once, and a lock's line then passes between their cores for each.
    struct ListenerSlot {
        std::weak_ptr<MediaSourceEvent> listener;
        std::unique_ptr<ListenerSlot> before;
    };
    std::mutex _listener_mtx;  // setters only
    std::unique_ptr<ListenerSlot> _listener_slots;
    std::atomic<const ListenerSlot *> _listener{nullptr};
    // poller used when the owner names none
    toolkit::EventPoller::Ptr _default_poller;
    toolkit::ObjectStatistic<MediaSource> _statistic;
};

} // namespace mediakit
