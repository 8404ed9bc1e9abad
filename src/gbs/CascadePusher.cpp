/*
 * Replays a record list into a local media source and sends that source on as RTP. Once the player
 * reports success, a bthread picks the original or the transcoded source and starts the sender,
 * whose callback acknowledges the push and lets the frames flow. The arguments must be set first,
 * and a shared_ptr must own the object before the replay starts, because the callbacks hold weak
 * references. The player, the queue of early controls and the transcoder share one mutex, while
 * the status is atomic and is rechecked wherever a stop may have come in between. The callbacks
 * for a failed or finished replay only set the status; releasing the resources is left to the stop
 * call or the destructor.
 */
#include "gbs/CascadePusher.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <glog/logging.h>

#include "common/run_in_bthread.h"
#include "common/utils.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "media/MediaManager.h"
#include "media/PlayClock.h"
#include "media/SendRtpTarget.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/IfAlive.h"

DEFINE_bool(enable_pusher_transcode, false, "是否开启推流器转码");
DEFINE_string(transcode_codec, "libx265", "推流器转码后的编码格式 [libx264 | libx265]");
DEFINE_uint32(transcode_bitrate, 0, "推流器转码后的码率(kbps)");
DEFINE_uint32(transcode_width, 0, "推流器转码后的宽度");
DEFINE_uint32(transcode_height, 0, "推流器转码后的高度");
DEFINE_uint32(transcode_gop, 0, "推流器转码后的关键帧间隔(s)");
DEFINE_uint32(transcode_framerate, 25, "推流器转码后的帧率(fps)");
DEFINE_string(transcode_audio_codec, "aac", "推流器转码后的音频编码格式[aac|pcma]");

namespace {

constexpr const char* kTranscodeApp = "transcode";
// Each wait lasts 500 ms, so the transcoded source has about 4 s to appear.
constexpr int kTranscodeWaits = 8;
// A sending that cannot start is tried this often, this far apart, before the push stops.
constexpr int kSendAttempts = 3;
// With three attempts there are two such pauses, so about 4 s plus the attempts' own time pass
// before the push gives up.
constexpr uint64_t kSendRetryMs = 2000;

// Serves the log line only; the process is started from the argument vector itself, so the missing
// quoting does not matter.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

}  // namespace

// Without init there is nothing to release. After an earlier stop the call does nothing more,
// because the stop body is guarded to run once.
CascadePusher::~CascadePusher() {
    if (status() != lumenfold::ky::MediaStatus_NONE) {
        _stop();
    }
}

// Fields are written without the lock and the status is stored directly, bypassing the rule that
// STOP is final, so this belongs before every other call on the object.
SStatus CascadePusher::init(const std::string& app, const std::string& stream, const std::string& target_host,
                            uint16_t target_port, const std::string& ssrc, int32_t mode, uint64_t start_time,
                            uint64_t stop_time, int32_t speed, uint16_t src_port,
                            const std::vector<lumenfold::ky::Record>& records) {
    _app = app;
    _stream = stream;
    _target_host = target_host;
    _target_port = target_port;
    _ssrc = ssrc;
    _mode = mode;
    _start_time = start_time;
    _stop_time = stop_time;
    _speed = static_cast<float>(speed);
    _src_port = src_port;
    _records = records;
    _status = lumenfold::ky::MediaStatus_START;
    return SStatus();
}

// The compare-and-swap loop makes check and change one step. When another thread changes the
// status in between, the failed exchange reloads it and the rules run again, so an ACK cannot
// overwrite a STOP that has just arrived. Repeating the current STOP or ACK counts as success.
bool CascadePusher::set_status(int status) {
    int current = _status.load();
    for (;;) {
        if (current == lumenfold::ky::MediaStatus_STOP) {
            return status == lumenfold::ky::MediaStatus_STOP;
        }
        if (status == lumenfold::ky::MediaStatus_ACK && current != lumenfold::ky::MediaStatus_START) {
            return current == lumenfold::ky::MediaStatus_ACK;
        }
        if (_status.compare_exchange_weak(current, status)) {
            return true;
        }
    }
}

void CascadePusher::_start_record() {
    std::vector<qv::media::Record> list;
    for (const auto& record : _records) {
        qv::media::Record entry;
        entry.set_start_time(record.begin_time());
        entry.set_duration_s(record.duration_s());
        entry.set_play_url(record.play_url());
        entry.set_download_url(record.download_url());
        list.push_back(std::move(entry));
    }
    VLOG(2) << "start record";
    if (list.empty()) {
        set_status(lumenfold::ky::MediaStatus_STOP);
        KY_CGLOG(KyLog_Utiles::WARNING, "播放列表为空");
        return;
    }
    auto player = std::make_shared<MediaHlsPlayer>(mediakit::MediaTuple{mediakit::kDefaultVhost, _app, _stream, ""});
    {
        // The stop call sets STOP before it takes this lock. So either STOP is seen here, or the
        // stop finds the stored player and ends it; no replay slips through between the two.
        std::lock_guard<std::mutex> lock(_mutex);
        if (status() == lumenfold::ky::MediaStatus_STOP) {
            return;  // stopped before its replay began
        }
        _player = player;
    }
    player->speed(_speed);
    // The player is owned by this object, so a strong reference in its callbacks would form a
    // cycle and keep both alive.
    player->setOnPlayResult(toolkit::ifAlive(weak_from_this(), [](const auto& self, const SStatus& status) {
        if (!status.ok()) {
            self->set_status(lumenfold::ky::MediaStatus_STOP);
            KY_CGLOG(KyLog_Utiles::WARNING, "播放录像失败");
            return;
        }
        // Starting the media can sleep for seconds while it waits for the transcoder, so it must
        // not hold up the player's callback. The captured pointer keeps the pusher alive until it
        // is done.
        run_in_bthread([self] { self->_start_media(); });
    }));
    player->setOnShutdown(toolkit::ifAlive(weak_from_this(), [](const auto& self, const SStatus&) {
        self->set_status(lumenfold::ky::MediaStatus_STOP);
        KY_CGLOG(KyLog_Utiles::WARNING, "播放录像失败setOnShutdown");
    }));
    player->setOnEnd(toolkit::ifAlive(weak_from_this(), [](const auto& self) {
        self->set_status(lumenfold::ky::MediaStatus_STOP);
        KY_CGLOG(KyLog_Utiles::WARNING, "播放录像失败setOnEnd");
    }));
    const SStatus played =
        player->play(list, static_cast<int64_t>(_start_time), static_cast<int64_t>(_stop_time), _speed);
    std::vector<lumenfold::ky::MansrtspInfo> pending;
    bool stopped = false;
    {
        // The flag and the queue change under one lock, so a control is either in the list taken
        // here or sees the replay running; none is left behind in the queue.
        std::lock_guard<std::mutex> lock(_mutex);
        _playing = played.ok();
        pending.swap(_pending);
        stopped = !_player;  // _stop took it while the playlists downloaded
    }
    if (stopped) {
        // The stop call may have reached the player before its replay was running, so it is
        // stopped once more here.
        player->stop();
        return;
    }
    if (!played.ok()) {
        set_status(lumenfold::ky::MediaStatus_STOP);
        KY_CGLOG(KyLog_Utiles::WARNING, "play record fail");
        return;
    }
    // Controls that came while the playlists downloaded.
    for (const auto& info : pending) {
        // The result is not used: the sender of the control was already told ok when it was
        // queued, so a seek past the end is dropped here.
        apply(player, info);
    }
}

// Builds a command that pulls the replay from the local RTSP server and publishes the result there
// under the transcode app with the same stream name, which is where the waiting loop looks for it.
std::vector<std::string> CascadePusher::transcode_arguments(const std::string& app, const std::string& stream,
                                                            int rtsp_port) {
    const std::string base = "rtsp://localhost:" + std::to_string(rtsp_port) + "/";
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-rtsp_transport", "tcp", "-i", base + app + "/" + stream};
    const uint32_t width = FLAGS_transcode_width, height = FLAGS_transcode_height;
    // A side left at 0 becomes -1, which makes ffmpeg keep the aspect ratio: width 1280 and height
    // 0 give scale=1280:-1.
    if (width != 0 || height != 0) {
        args.insert(args.end(), {"-vf", "scale=" + (width ? std::to_string(width) : std::string("-1")) + ":" +
                                            (height ? std::to_string(height) : std::string("-1"))});
    }
    // Any value other than libx265 selects libx264.
    args.insert(args.end(), {"-c:v", FLAGS_transcode_codec == "libx265" ? "libx265" : "libx264"});
    if (FLAGS_transcode_bitrate != 0) {
        args.insert(args.end(), {"-b:v", std::to_string(FLAGS_transcode_bitrate) + "k"});
    }
    if (FLAGS_transcode_gop != 0) {
        args.insert(args.end(), {"-g", std::to_string(FLAGS_transcode_gop)});
    }
    args.insert(args.end(), {"-r", std::to_string(FLAGS_transcode_framerate ? FLAGS_transcode_framerate : 25)});
    const std::string& audio = FLAGS_transcode_audio_codec;
    // Both named formats are resampled to 8 kHz mono; a value not listed here passes the audio
    // through unchanged.
    if (audio == "aac") {
        args.insert(args.end(), {"-c:a", "aac", "-ar", "8000", "-b:a", "32k", "-ac", "1"});
    } else if (audio == "pcma" || audio == "alaw" || audio == "pcm_alaw") {
        args.insert(args.end(), {"-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"});
    } else {
        args.insert(args.end(), {"-c:a", "copy"});
    }
    args.insert(args.end(), {"-rtsp_transport", "tcp", "-f", "rtsp", base + kTranscodeApp + "/" + stream});
    return args;
}

// Transcoding is best effort: an unfit stream name, a child that does not start or a source that
// does not appear in time all lead to sending the original source at the end.
void CascadePusher::_start_media() {
    if (FLAGS_enable_pusher_transcode) {
        KYLOG_INFO << "启用推流器转码";
        // Normally the frames are held back until the sender runs. Here ffmpeg has to read them
        // first, or its output would never register.
        release_frames();  // the transcoder reads the replay
        if (!is_stream_name(_stream)) {
            KYLOG_ERROR << "stream id not fit for a transcoding url: " << _stream;
        } else {
            const auto args = transcode_arguments(_app, _stream, FLAGS_media_rtsp_port);
            KY_CGLOG(KyLog_Utiles::INFO, "执行ffmpeg命令: %s", joined(args).c_str());
            bool started = false;
            try {
                // The stop call takes the player away and kills the child under this same lock.
                // Checking the player here therefore ensures that no child is started after that
                // kill.
                std::lock_guard<std::mutex> lock(_mutex);
                if (!_player) {
                    return;  // stopped
                }
                _transcoder.run(args, "");
                started = true;
            } catch (const std::exception& ex) {
                KY_CGLOG(KyLog_Utiles::ERROR, "执行ffmpeg命令失败");
                LOG(ERROR) << ex.what();
            }
            // A stop ends the wait early; the send call after the loop then sees STOP and starts
            // nothing.
            for (int n = 0; started && n < kTranscodeWaits && status() != lumenfold::ky::MediaStatus_STOP; ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                KYLOG_INFO << "等待转码流注册[第" << n << "次尝试]";
                if (mediakit::MediaSource::find(mediakit::kDefaultVhost, kTranscodeApp, _stream)) {
                    KYLOG_INFO << "转码流启已注册";
                    send(kTranscodeApp);
                    KYLOG_INFO << "推转码流后不再推原始码流";
                    return;
                }
            }
        }
    }
    send(_app);
}

void CascadePusher::send(const std::string& app, int attempt) {
    const SendRtpTarget target{_target_host, _target_port, _src_port, _ssrc, _mode};
    const auto args = target.args();
    if (attempt == 0) {
        KYLOG_DEBUG << "\n app:" << app << "\n stream:" << _stream << "\n is_udp:" << args.is_udp
                    << "\n passive:" << args.passive << "\n dst_url:" << args.dst_url << "\n dst_port:" << args.dst_port
                    << "\n ssrc:" << args.ssrc << "\n src_port:" << args.src_port << "\n pt:" << int(args.pt)
                    << "\n use_ps:" << args.use_ps << "\n only_audio:" << args.only_audio
                    << "\n recv_stream_id:" << args.recv_stream_id << "\n";
    }
    if (status() == lumenfold::ky::MediaStatus_STOP) {
        KYLOG_WARN << "push already stopped, not sending: " << app << "/" << _stream;
        return;
    }
    // The callback may run after the pusher is gone, so it carries its own copies of the names and
    // the SSRC and can still stop a sender that started too late.
    std::weak_ptr<CascadePusher> weak = weak_from_this();
    const std::string stream = _stream, ssrc = _ssrc;
    SingleT<MediaManager>::constructor()->start_send_rtp(
        app, stream, args, [weak, app, stream, ssrc, attempt](uint16_t port) {
            auto self = weak.lock();
            if (port == 0) {
                KY_CGLOG(KyLog_Utiles::ERROR, "[%s,%s]推流失败", app.c_str(), stream.c_str());
                if (self) {
                    self->send_failed(app, attempt);
                }
                return;
            }
            KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "[%s,%s]开始推流", app.c_str(), stream.c_str());
            if (!self || !self->set_status(lumenfold::ky::MediaStatus_ACK)) {
                // Stopped while the sender started: it is not left running.
                SingleT<MediaManager>::constructor()->stop_send_rtp(app, stream, ssrc);
                return;
            }
            self->_local_port = port;
            // The replay begins to flow only now, so its first frames are not lost while the
            // sender is still being set up.
            self->release_frames();
        });
}

// Attempts count from 0: failures of attempts 0 and 1 schedule another try, and the failure of
// attempt 2 ends the push. A stop during the pause is noticed when the next send checks the
// status.
void CascadePusher::send_failed(const std::string& app, int attempt) {
    _local_port = 0;
    if (attempt + 1 >= kSendAttempts) {
        KY_CGLOG(KyLog_Utiles::WARNING, "[%s,%s]推流失败, 不再重试", app.c_str(), _stream.c_str());
        set_status(lumenfold::ky::MediaStatus_STOP);
        return;
    }
    // The target may not be up yet (a TCP receiver that still starts).
    toolkit::EventPollerPool::Instance().getPoller()->doDelayTask(
        kSendRetryMs, toolkit::ifAlive(weak_from_this(), [app, attempt](const auto& self) -> uint64_t {
            self->send(app, attempt + 1);
            // Zero keeps the poller from repeating the task; a further try is scheduled only by
            // the next failure.
            return 0;
        }));
}

void CascadePusher::release_frames() {
    MediaHlsPlayer::Ptr player;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The pointer is copied so that the player is called without the mutex held; it is null
        // after a stop, and then nothing happens.
        player = _player;
    }
    if (player) {
        player->startPacing();
    }
}

SStatus CascadePusher::_push_control(const lumenfold::ky::MansrtspInfo& info) {
    KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "\n###播放控制: %s", info.DebugString().c_str());
    // Values are checked before the control is queued or applied, so a bad one is refused even
    // while the playlists still download, and a valid range is not acted on when the scale beside
    // it is bad.
    if (info.method() == lumenfold::ky::MANSRTSP_METHOD_PLAY) {
        if (info.scale() != 0 && !PlayClock::playable(info.scale())) {
            return SStatus(4, "scale not playable: " + std::to_string(info.scale()));
        }
        if (!info.range().empty() && info.range() != "now" && !range_seconds(info.range())) {
            return SStatus(4, "range is no number of seconds: " + info.range());
        }
    }
    MediaHlsPlayer::Ptr player;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The end of the replay is not known yet, so a range past it can be reported only for a
        // control that arrives later.
        if (!_playing) {
            // Applied once the replay runs.
            if (status() != lumenfold::ky::MediaStatus_STOP) {
                _pending.push_back(info);
            }
            return SStatus();
        }
        player = _player;
    }
    if (player && !apply(player, info)) {
        return SStatus(4, "range past the end of the replay: " + info.range());
    }
    return SStatus();
}

// Only whole seconds count: "10-20" and "10.5" both give 10. "10s", "-5", an empty string and a
// number too large for 64 bits give nullopt.
std::optional<uint64_t> CascadePusher::range_seconds(const std::string& range) {
    uint64_t seconds = 0;
    const char* end = range.data() + range.size();
    const auto [rest, error] = std::from_chars(range.data(), end, seconds);
    if (error != std::errc() || (rest != end && *rest != '-' && *rest != '.')) {
        return std::nullopt;
    }
    return seconds;
}

bool CascadePusher::apply(const MediaHlsPlayer::Ptr& player, const lumenfold::ky::MansrtspInfo& info) {
    switch (info.method()) {
        case lumenfold::ky::MANSRTSP_METHOD_PLAY:
            // A PLAY with no range, or with "now", resumes at the current position instead of
            // seeking.
            if (!info.range().empty() && info.range() != "now") {
                const auto seconds = range_seconds(info.range());
                // The seek comes before the speed change, so a refused seek leaves the speed as it
                // was. Range "10-" with scale 2 seeks to 10 s and then sets speed 2.
                if (!seconds || !player->seekTo(*seconds)) {
                    return false;
                }
            } else {
                player->pause(false);
            }
            if (info.scale() != 0) {
                player->speed(info.scale());
            }
            break;
        case lumenfold::ky::MANSRTSP_METHOD_PAUSE:
            player->pause(true);
            break;
        case lumenfold::ky::MANSRTSP_METHOD_TEARDOWN:
            // Only the player is stopped; killing the transcoder and closing the source by name
            // are left to the stop call.
            player->stop();
            break;
        default:
            break;
    }
    return true;
}

// STOP is set before anything is released, so a start in progress on another thread sees it at its
// next check. The exchange lets one caller through, which makes a later call from the destructor
// harmless.
void CascadePusher::_stop() {
    set_status(lumenfold::ky::MediaStatus_STOP);
    if (_stopped.exchange(true)) {
        return;
    }
    MediaHlsPlayer::Ptr player;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Taking the player out also serves as the sign of a stop for the replay and transcoder
        // starts, which test the pointer under this lock.
        player.swap(_player);
        _transcoder.kill(2000, false);
    }
    SingleT<MediaManager>::constructor()->close_streams(_app, _stream, "", "", true, nullptr, nullptr);
    if (player) {
        // Called on the local copy after the lock is released, so the player's shutdown does not
        // run with the mutex held.
        player->stop();
    }
}
