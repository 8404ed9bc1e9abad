/*
 * Replays a list of recorded HLS playlists as one timed source. play() fetches and parses the
 * playlists on the caller's thread, builds the source, the pacer and the TS decoder, then starts
 * the download thread. There runloop() asks next() for a segment, fetchSegment() streams it over
 * HTTP, cutPackets() slices it and onPacket() feeds the decoder, which writes its frames into the
 * pacer. Control calls steer that loop through _quit, _seeking and _next_index. End and shutdown
 * reports travel as tasks in the pacer's queue, behind the frames already waiting there.
 */
#include "media/MediaHlsPlayer.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include <httplib.h>

#include "common/utils.h"
#include "log/KyLog_Utiles.h"
#include "media/MediaHlsDemuxer.h"
#include "mediakit/Common/Device.h"
#include "mediakit/Common/config.h"
#include "mediakit/Ts/DecoderImp.h"
#include "rpc/uri.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/logger.h"

namespace {

// An MPEG transport stream packet has 188 bytes and starts with the sync byte 0x47; the cutting
// below rests on both.
constexpr size_t kTsSize = 188;
// Tries for one segment, the first included; when the third fails, runloop ends the replay.
constexpr int kAttempts = 3;
// A segment's read time-out is twice its length, and never below this.
constexpr int kMinReadTimeoutSec = 5;

std::string time_text(int64_t seconds) { return format_time_s("%F %T", seconds); }

// Host and port of a URL (80 when it names none) and what to ask for there; false when unparsed.
bool split_url(const std::string& url, std::string* host, int* port, std::string* target) {
    // The outputs are written only after both checks, so on false they keep the caller's values.
    rpc::URI uri;
    if (uri.SetHttpURL(url) != 0 || uri.host().empty()) {
        return false;
    }
    *host = uri.host();
    *port = uri.port() > 0 ? uri.port() : 80;
    *target = uri.path_and_query();
    // An HTTP request needs a path, so a URL that stops after the host asks for the root.
    if (target->empty()) {
        *target = "/";
    }
    return true;
}

}  // namespace

// The listener and the thread wait for play(), because weak_from_this() gives an empty pointer
// until a shared_ptr owns the player.
MediaHlsPlayer::MediaHlsPlayer(const mediakit::MediaTuple& tuple, bool keep_stamps)
    : _tuple(tuple), _keep_stamps(keep_stamps) {}

MediaHlsPlayer::~MediaHlsPlayer() {
    // Destroying a std::thread that is still joinable ends the process, so a thread that cannot be
    // joined here is detached.
    if (!endDownload()) {
        std::lock_guard<std::mutex> join(_join_mutex);
        _thread.detach();  // a report that dropped the last reference runs on the download thread itself
    }
    // The listener was added with this as its key. Its lambda holds a weak reference, so an event
    // arriving during destruction finds lock() empty and returns.
    toolkit::NoticeCenter::Instance().delListener(this);
}

bool MediaHlsPlayer::endDownload() {
    // _quit is set before the thread is woken, so that it starts no further attempt. Each place
    // where it can block needs its own wake-up: the pacer's stop() frees an inputFrame stuck on a
    // full queue, and the HTTP client's stop() breaks off a transfer.
    _quit = true;
    if (auto pacer = demuxer()) {
        pacer->stop();
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_current) {
            _current->stop();
        }
    }
    std::lock_guard<std::mutex> lock(_join_mutex);
    // Either play() started no thread or an earlier call has joined it, so the destructor can
    // follow stop().
    if (!_thread.joinable()) {
        return true;
    }
    // A thread joining itself would wait for its own end.
    if (_thread.get_id() == std::this_thread::get_id()) {
        return false;
    }
    _thread.join();
    return true;
}

// Set this before play(): onPlayResult marks the result as reported even when it finds no
// callback, so one set after the source registered is not called.
void MediaHlsPlayer::setOnPlayResult(std::function<void(const SStatus&)> cb) {
    std::lock_guard<std::mutex> lock(_mutex);
    _on_play_result = std::move(cb);
}

void MediaHlsPlayer::setOnShutdown(std::function<void(const SStatus&)> cb) {
    std::lock_guard<std::mutex> lock(_mutex);
    _on_shutdown = std::move(cb);
}

void MediaHlsPlayer::setOnEnd(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(_mutex);
    _on_end = std::move(cb);
}

// The reference is copied under the lock, so a caller can go on using the pacer while a report
// swaps it out of the player. It is null before play() and after an end or shutdown report.
std::shared_ptr<MediaHlsDemuxer> MediaHlsPlayer::demuxer() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _demuxer;
}

// Nothing is registered or started until each record's playlist has been fetched and parsed; one
// bad record fails the whole call.
SStatus MediaHlsPlayer::play(const std::vector<qv::media::Record>& records, int64_t start, int64_t end, float speed) {
    KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "\n###开始HLS拉流[ %s - %s ]", time_text(start).c_str(),
                        time_text(end).c_str());
    TsSegmentList list(start, end);
    for (const auto& record : records) {
        std::string host, target;
        int port = 0;
        if (!split_url(record.play_url(), &host, &port, &target)) {
            return SStatus(2, "get m3u8 fail");
        }
        httplib::Client playlist(host, port);
        // The second argument is in microseconds: 0.2 s to connect, 1 s for a read.
        playlist.set_connection_timeout(0, 200000);
        playlist.set_read_timeout(1, 0);
        KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "[下载m3u8]:%s", target.c_str());
        auto res = playlist.Get(target.c_str());
        // The result is empty when no response came at all, so it is tested before the status.
        if (!res || res->status != 200) {
            return SStatus(2, "get m3u8 fail");
        }
        if (!list.parse(record.play_url(), res->body)) {
            return SStatus(2, "parse m3u8 fail");
        }
    }

    // The event centre keeps the lambda until the destructor removes it; a strong reference in it
    // would keep that destructor from ever running.
    std::weak_ptr<MediaHlsPlayer> weak = weak_from_this();
    const mediakit::MediaTuple tuple = _tuple;
    // Added before the source is created further down, so that its registration event cannot be
    // missed.
    toolkit::NoticeCenter::Instance().addListener(
        this, mediakit::kBroadcastMediaChanged, [weak, tuple](bool registered, mediakit::MediaSource& sender) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            KYLOG_INFO << "MediaHlsPlayer::on_register" << sender.getSchema() << " " << sender.getVhost() << " "
                       << sender.getApp() << " " << sender.getId();
            // The event is engine-wide. Only this stream's RTSP source counts, RTSP being the one
            // protocol the options below leave on.
            if (registered && sender.getSchema() == "rtsp" && sender.getVhost() == tuple.vhost &&
                sender.getApp() == tuple.app && sender.getId() == tuple.stream) {
                KYLOG_INFO << "MediaHlsPlayer::onPlayResult";
                self->onPlayResult(SStatus());
            }
        });

    mediakit::ProtocolOption option;
    option.enable_hls = false;
    option.enable_mp4 = false;
    option.enable_rtsp = true;
    option.enable_rtmp = false;
    option.enable_ts = false;
    option.enable_fmp4 = false;
    auto muxer = std::make_shared<mediakit::DevChannel>(_tuple, static_cast<float>(list.total()), option);
    // The channel is passed twice, once as the sink for frames and once as the source of tracks.
    auto pacer = std::make_shared<MediaHlsDemuxer>(_tuple.stream, muxer, muxer, muxer->displayUrl(), _keep_stamps);
    pacer->speed(speed);
    pacer->start();
    // The decoder gets a bare pointer to the pacer, so the pacer has to outlive it; the thread's
    // lambda therefore captures both.
    auto decoder = mediakit::DecoderImp::createDecoder(mediakit::DecoderImp::decoder_ts, pacer.get());
    // Held until _thread is assigned. endDownload sets _quit before it takes this mutex, so either
    // the check below sees the flag or endDownload finds a thread to join.
    std::lock_guard<std::mutex> join(_join_mutex);
    if (_quit) {
        // Stopped while the playlists downloaded: nothing starts.
        pacer->stop();
        return SStatus(2, "play stopped");
    }
    {
        // These fields are complete before the thread starts, since runloop reads the number of
        // segments just once.
        std::lock_guard<std::mutex> lock(_mutex);
        _start_time = start;
        _end_time = end;
        _segments = list.segments();
        _muxer = muxer;
        _demuxer = pacer;
        _decoder = decoder;
    }
    // The thread keeps the decoder (and the decoder's pacer through the player's until it ends).
    _thread = std::thread([this, decoder, pacer] { runloop(decoder); });
    return SStatus();
}

void MediaHlsPlayer::runloop(std::shared_ptr<mediakit::DecoderImp> decoder) {
    KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "[下载开始]%s", _tuple.stream.c_str());
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        count = _segments.size();
    }
    bool ended = false;
    while (!_quit) {
        const size_t i = next(decoder);
        if (i >= count) {
            // Keeps onEnd to one call for each pass through the list. Fetching a segment clears
            // the flag, so after a seek the end is reported anew.
            if (!ended) {
                ended = true;
                KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "[下载完成]%s", _tuple.stream.c_str());
                onEnd();
            }
            // Until the end is played, a seek may send the download back.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        ended = false;
        bool fetched = false;
        bool cancelled = false;
        for (int attempt = 0; attempt < kAttempts && !fetched && !cancelled && !_quit; ++attempt) {
            fetched = fetchSegment(i, decoder);
            if (!fetched) {
                // A seek also makes fetchSegment return false. The flag tells it from a failure,
                // so it is neither retried nor taken as the end of the replay; next() clears it
                // and returns the new index.
                std::lock_guard<std::mutex> lock(_mutex);
                cancelled = _seeking;
            }
        }
        // The frames already queued still play before this report. The decoder counts as idle
        // because this is the thread that feeds it.
        if (!fetched && !cancelled && !_quit) {
            // Later segments would only play with a hole: the replay ends here.
            onShutdown(SStatus(-1, "download fail"), false, true);
            return;
        }
    }
}

// Reading the index, moving it on and clearing _seeking happen under one lock, so a seek falls
// wholly before or wholly after this step. The index stops at the list's size: with three
// segments, successive calls return 0, 1, 2, 3, 3.
size_t MediaHlsPlayer::next(const std::shared_ptr<mediakit::DecoderImp>& decoder) {
    std::shared_ptr<MediaHlsDemuxer> pacer;
    bool seeking = false;
    size_t index = 0;
    TsSegment segment;
    bool has_segment = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        seeking = _seeking;
        _seeking = false;
        pacer = _demuxer;
        index = _next_index;
        if (_next_index < _segments.size()) {
            ++_next_index;
        }
        if (index < _segments.size()) {
            segment = _segments[index];
            has_segment = true;
        }
    }
    if (seeking) {
        KY_CGLOG(KyLog_Utiles::WARNING, "完成拖放");
        _buffer.clear();
        // Whatever the decoder holds belongs to before the seek: handed on, then dropped with the queue.
        if (!_decoder_released) {
            decoder->flush();
        }
        if (pacer) {
            pacer->flush();
        }
    }
    if (has_segment) {
        KYLOG_DEBUG << "切换文件" << segment.url << " offset:" << segment.start_offset << " - " << segment.stop_offset;
        // The pacer must know the trim offsets before the first packet of the segment is decoded.
        if (pacer) {
            pacer->setSegment(segment.start_offset, segment.stop_offset, segment.url);
        }
    }
    return index;
}

// Keeps one client for each host and port and reuses it for later segments. _current names the one
// endDownload has to stop.
std::shared_ptr<httplib::Client> MediaHlsPlayer::client(const std::string& host, int port) {
    const std::string key = host + ":" + std::to_string(port);
    std::lock_guard<std::mutex> lock(_mutex);
    auto& client = _clients[key];
    if (!client) {
        client = std::make_shared<httplib::Client>(host, port);
    }
    _current = client;
    return client;
}

bool MediaHlsPlayer::fetchSegment(size_t index, const std::shared_ptr<mediakit::DecoderImp>& decoder) {
    TsSegment segment;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        segment = _segments[index];
    }
    std::string host, target;
    int port = 0;
    if (!split_url(segment.url, &host, &port, &target)) {
        WarnL << "get ts fail, " << segment.url << " -1";
        return false;
    }
    auto http = client(host, port);
    KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "[下载ts开始]%s", segment.url.c_str());
    // Twice the duration cut to whole seconds, but at least 5: a 10 s segment gets 20 s, a 2 s
    // segment gets 5 s.
    http->set_read_timeout(std::max<int>(kMinReadTimeoutSec, static_cast<int>(segment.duration * 2)), 0);
    _buffer.clear();
    // Returning false makes httplib break off the transfer and leave the result empty; a seek or a
    // stop ends a running download this way. The lock is released before decoding, because a full
    // queue can block there and seekTo needs the same lock before it can empty that queue.
    auto res = http->Get(target.c_str(), [&](const char* data, size_t size) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_seeking) {
                return false;
            }
        }
        if (_quit) {
            return false;
        }
        _buffer.append(data, size);
        cutPackets(decoder);
        return true;
    });
    // cutPackets holds back the last packet, as it wants to see the sync byte that follows.
    // Nothing follows at the end of a segment, so here the packet's own sync byte has to do.
    if (_buffer.size() >= kTsSize && _buffer[0] == 0x47) {
        onPacket(decoder, _buffer.data(), kTsSize);
    }
    _buffer.clear();
    if (!_decoder_released) {
        decoder->flush();  // the segment's last frame; the next segment's counters start anew
    }
    KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "[下载ts完成]%s", segment.url.c_str());
    if (!res || res->status != 200) {
        WarnL << "get ts fail, " << segment.url << " " << (res ? res->status : -1);
        return false;
    }
    return true;
}

// A packet counts only when another sync byte stands 188 bytes later, since 0x47 also occurs
// inside payloads. The strict comparison keeps that byte within the buffer: of 376 bytes, one
// packet goes out and 188 wait for more data.
void MediaHlsPlayer::cutPackets(const std::shared_ptr<mediakit::DecoderImp>& decoder) {
    size_t p = 0;
    while (_buffer.size() - p > kTsSize) {
        if (_buffer[p] == 0x47 && _buffer[p + kTsSize] == 0x47) {
            onPacket(decoder, _buffer.data() + p, kTsSize);
            p += kTsSize;
        } else {
            ++p;  // lost sync: find it again
        }
    }
    _buffer.erase(0, p);
}

void MediaHlsPlayer::onPacket(const std::shared_ptr<mediakit::DecoderImp>& decoder, const char* data, size_t size) {
    if (_decoder_released) {
        return;
    }
    // An exception leaving the download thread would end the process, so a packet the decoder
    // rejects is logged and the next one is tried.
    try {
        decoder->input(reinterpret_cast<const uint8_t*>(data), size);
    } catch (const std::exception& ex) {
        ErrorL << " MediaHlsPlayer::onPacket: " << ex.what();
    }
}

// Once finishShutdown has let the decoder go, the count it saved is returned.
size_t MediaHlsPlayer::droppedPackets() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _decoder ? _decoder->droppedPackets() : _dropped_before.load();
}

bool MediaHlsPlayer::seekTo(uint64_t offset) {
    std::shared_ptr<MediaHlsDemuxer> pacer;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const int64_t t = _start_time + static_cast<int64_t>(offset);
        KY_CGLOG(KyLog_Utiles::WARNING, "随机拖放:%" PRId64 "(%s) [%" PRId64 ",%" PRId64 "]", t, time_text(t).c_str(),
                 _start_time, _end_time);
        if (_segments.empty()) {
            return false;
        }
        const TsSegment& last = _segments.back();
        const int64_t last_end = last.start_time + static_cast<int64_t>(last.duration);
        if (t > last_end) {
            KY_CGLOG(KyLog_Utiles::WARNING, "跳转时间超出录像结束时间戳:[ %" PRId64 " > %" PRId64 " ]", t, last_end);
            return false;
        }
        size_t target = _segments.size();
        // Takes the first segment whose rounded end lies after t. With segments covering 100 to
        // 110 and 120 to 130, t = 115 falls into the gap and selects the second.
        for (size_t k = 0; k < _segments.size(); ++k) {
            const TsSegment& seg = _segments[k];
            const int64_t seg_end = seg.start_time + static_cast<int64_t>(std::lround(seg.duration));
            if (t < seg_end) {
                target = k;
                break;
            }
        }
        // The first check cuts the last duration to whole seconds, the search rounds it. A last
        // segment at 100 lasting 9.4 s ends at 109 for both, so t = 109 passes the check but finds
        // no segment.
        if (target == _segments.size()) {
            KY_CGLOG(KyLog_Utiles::WARNING, "未获取到跳转位置");
            return false;
        }
        const TsSegment& seg = _segments[target];
        KY_CGLOG(KyLog_Utiles::WARNING, "跳转位置:TS[%zu] %" PRId64 "[%s] %s", target, seg.start_time,
                 time_text(seg.start_time).c_str(), seg.url.c_str());
        // Changed together under the lock: the flag cancels the running transfer, the counter
        // voids an end report already queued, and the index tells next() where to go on.
        _seeking = true;
        ++_seeks;
        _next_index = target;
        KY_CGLOG(KyLog_Utiles::WARNING, "设置索引_next_index:%zu(%" PRId64 ")", _next_index, seg.start_time);
        pacer = _demuxer;
    }
    // A download blocked by a full (or paused) queue goes on to see the seek.
    if (pacer) {
        pacer->flush();
    }
    return true;
}

void MediaHlsPlayer::startPacing() {
    if (auto pacer = demuxer()) {
        pacer->startRelease();
    }
}

// Without a pacer, so before play() and after the end or shutdown report, pause() and speed()
// return false and startPacing() does nothing.
bool MediaHlsPlayer::pause(bool pause) {
    auto pacer = demuxer();
    return pacer ? pacer->pause(pause) : false;
}

bool MediaHlsPlayer::speed(float speed) {
    auto pacer = demuxer();
    return pacer ? pacer->speed(speed) : false;
}

// When called on the download thread, the decoder may be in the middle of a packet further up the
// stack, so it is reported as not idle and is not flushed.
void MediaHlsPlayer::stop() {
    const bool joined = endDownload();
    onShutdown(SStatus(), true, joined);
}

void MediaHlsPlayer::onPlayResult(const SStatus& status) {
    if (_result_reported.exchange(true)) {
        return;
    }
    std::function<void(const SStatus&)> cb;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        cb.swap(_on_play_result);
    }
    // Called without _mutex, which is not recursive, so the callback may call methods that lock
    // it.
    if (cb) {
        cb(status);
    }
}

void MediaHlsPlayer::onShutdown(const SStatus& status, bool drop_queued, bool decoder_idle) {
    std::weak_ptr<MediaHlsPlayer> weak = weak_from_this();
    auto pacer = demuxer();
    // Without a pacer there is no queue to carry the report, so it is made at once.
    if (!pacer || weak.expired()) {
        finishShutdown(status);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A frame the decoder still holds is queued (only where nothing else feeds the decoder).
        if (_decoder && !_decoder_released && decoder_idle) {
            _decoder->flush();
        }
    }
    if (drop_queued) {
        // Stopped: what is queued is not played, so the report comes also while paused.
        pacer->flush();
    }
    // Code and text are copied because the task can run after the caller's status is gone.
    pacer->pushTask(toolkit::ifAlive(weak, [code = status.error(), text = status.message()](const auto& self) {
        self->finishShutdown(SStatus(code, text));
    }));
}

// The references move into locals under the lock and are dropped when the function returns, after
// the callback and without _mutex. A second call finds them empty and reports nothing.
void MediaHlsPlayer::finishShutdown(const SStatus& status) {
    std::function<void(const SStatus&)> cb;
    std::shared_ptr<mediakit::DecoderImp> decoder;
    std::shared_ptr<MediaHlsDemuxer> pacer;
    std::shared_ptr<mediakit::DevChannel> muxer;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _decoder_released = true;
        if (_decoder) {
            _dropped_before = _decoder->droppedPackets();
        }
        decoder.swap(_decoder);
        pacer.swap(_demuxer);
        muxer.swap(_muxer);  // the replay source goes once the download thread has let go as well
        cb.swap(_on_shutdown);
    }
    if (cb) {
        cb(status);
    }
}

void MediaHlsPlayer::onEnd() {
    auto pacer = demuxer();
    // If this is 2 now and a seek makes it 3 while the last frames play, the task below returns
    // without reporting.
    const uint64_t seeks = _seeks.load();
    auto finish = toolkit::ifAlive(weak_from_this(), [seeks](const auto& self) {
        if (self->_seeks.load() != seeks) {
            return;  // a seek sent the download back: the end comes again
        }
        if (self->_quit) {
            return;  // stopped before its end was played: the shutdown report is the only one
        }
        std::function<void()> cb;
        std::shared_ptr<MediaHlsDemuxer> pacer;
        {
            std::lock_guard<std::mutex> lock(self->_mutex);
            pacer.swap(self->_demuxer);  // the source stays until the player stops
            cb.swap(self->_on_end);
        }
        if (cb) {
            cb();
        }
    });
    if (!pacer) {
        finish();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The flush comes before pushTask, so that the decoder's last frame stands in the queue
        // ahead of the end task.
        if (_decoder && !_decoder_released) {
            _decoder->flush();  // on the download thread
        }
    }
    pacer->pushTask(finish);
}
