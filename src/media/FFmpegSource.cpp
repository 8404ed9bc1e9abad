/*
 * Keeps an ffmpeg child running that pulls one URL and pushes it to another. play starts the child
 * and reports the first result; after a success a one-second timer calls onTick, which starts the
 * child again when needed. A local destination is judged by whether its stream is registered here,
 * a remote one only by whether the child is alive. Once a local stream appears, adoptSource puts
 * this object into its event chain, so that close and origin queries arrive here. State is changed
 * on one poller instead of under a lock, and the object must be owned by a shared_ptr.
 */
#include "media/FFmpegSource.h"

#include <algorithm>
#include <cstdio>

#include "media/FFmpegCommand.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"

namespace {

// How long a local destination's stream may stay away before ffmpeg is started again.
constexpr uint64_t kReplayIntervalMs = 20000;
// Timeout of the start checks after a failed restart of a remote destination.
constexpr int kRetryTimeoutMs = 10000;
// Wait before starting an ended child again: doubled after each run shorter than the longest wait,
// from the shortest, which a longer run brings back.
constexpr uint64_t kMinBackoffMs = 1000;
constexpr uint64_t kMaxBackoffMs = 60000;
// Log files of the newest runs kept per source.
constexpr size_t kKeptLogs = 3;

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

}  // namespace

// Compares text only and looks up no names: a host name other than "localhost" counts as remote
// unless it equals an interface's address text.
bool isLocalHost(const std::string& host) {
    if (host == "127.0.0.1" || host == "localhost") {
        return true;
    }
    for (const auto& iface : toolkit::SockUtil::getInterfaceList()) {
        if (iface.ip == host) {
            return true;
        }
    }
    return false;
}

FFmpegSource::FFmpegSource() {
    // Stays on the creating thread's poller if there is one, else takes one from the pool. Timers,
    // searches and restarts all run on it.
    _poller = toolkit::EventPoller::getCurrentPoller();
    if (!_poller) {
        _poller = toolkit::EventPollerPool::Instance().getPoller();
    }
}

FFmpegSource::~FFmpegSource() {
    DebugL;
    // Listeners are registered under this address, so none may remain once the object is gone.
    toolkit::NoticeCenter::Instance().delListener(this);
    if (_find_timeout) {
        _find_timeout->cancel();
    }
}

// Read when adoptSource takes over a stream, so set them before play; a stream already taken over
// is not changed.
void FFmpegSource::setRecordFlags(bool enable_hls, bool enable_mp4) {
    _enable_hls = enable_hls;
    _enable_mp4 = enable_mp4;
}

void FFmpegSource::setCloseHandler(std::function<void()> handler) { _on_close = std::move(handler); }

void FFmpegSource::play(const std::string& ffmpeg_cmd_key, const std::string& src_url, const std::string& dst_url,
                        int timeout_ms, const onPlay& cb) {
    // On the poller itself the start runs directly, so cb may be called before play returns.
    if (_poller->isCurrentThread()) {
        playOnPoller(ffmpeg_cmd_key, src_url, dst_url, timeout_ms, cb);
        return;
    }
    // Everything of this object happens on its poller; the first start is owed its answer.
    _poller->async([self = shared_from_this(), ffmpeg_cmd_key, src_url, dst_url, timeout_ms, cb]() {
        self->playOnPoller(ffmpeg_cmd_key, src_url, dst_url, timeout_ms, cb);
    });
}

// Remembers the arguments for later restarts, checks them, builds the command, starts the child
// and arranges the check that answers cb. A failure before that check sets no timer, so a first
// play that fails early is not retried from here.
void FFmpegSource::playOnPoller(const std::string& ffmpeg_cmd_key, const std::string& src_url,
                                const std::string& dst_url, int timeout_ms, const onPlay& cb) {
    static toolkit::CachedSetting<std::string> bin(ffmpeg_command::kBin);
    static toolkit::CachedSetting<std::string> cmd(ffmpeg_command::kCmd);
    static toolkit::CachedSetting<std::string> log(ffmpeg_command::kLog);

    _src_url = src_url;
    _dst_url = dst_url;
    _ffmpeg_cmd_key = ffmpeg_cmd_key;
    _media_info = mediakit::MediaInfo();
    if (!_media_info.parse(dst_url)) {
        cb(toolkit::SockException(toolkit::Err_other, "illegal destination url: " + dst_url));
        return;
    }
    if (!ffmpeg_command::is_safe_url(src_url) || !ffmpeg_command::is_safe_url(dst_url)) {
        cb(toolkit::SockException(toolkit::Err_other,
                                  "url refused: empty, with blanks or control characters, or starting with '-'"));
        return;
    }

    std::string templ = cmd.get();
    if (!ffmpeg_cmd_key.empty()) {
        // Looked up at each start, so a template changed in the configuration store applies from
        // the next restart.
        if (auto configured = toolkit::mINI::Instance().find(ffmpeg_cmd_key)) {
            templ = *configured;
        } else {
            WarnL << "配置文件中,ffmpeg命令模板(" << ffmpeg_cmd_key << ")不存在,已采用默认模板(" << templ << ")";
        }
    }
    const std::string program = ffmpeg_command::absolute_setting_path(bin.get());
    auto argv = ffmpeg_command::make_argv(templ, program, src_url, dst_url);
    if (!argv) {
        WarnL << "ffmpeg命令模板(" << templ << ")须有且只有三个完整的%s, 已采用默认模板(" << ffmpeg_command::kDefaultCmd
              << ")";
        // The default holds exactly three whole "%s" words, so this cannot give nullopt and *argv
        // below is valid.
        argv = ffmpeg_command::make_argv(ffmpeg_command::kDefaultCmd, program, src_url, dst_url);
    }
    const std::string log_base = ffmpeg_command::log_base(log.get());
    try {
        _process.run(*argv, log_base);
        _run_failed = false;
        // Cleared for each run, so that backoffOver handles the next exit as a new one.
        _exit_seen = false;
        _run_ticker.resetTime();
        // The child's log is the base plus its pid: base "/var/ffmpeg.log" and pid 4321 give
        // "/var/ffmpeg.log.4321".
        if (!log_base.empty()) keepLog(log_base + "." + std::to_string(_process.pid()));
    } catch (const std::exception& ex) {
        // Makes onTick try a local destination again at its next tick instead of after 20 s.
        _run_failed = true;
        // a start that fails counts as a run of no length: the back-off still doubles
        _exit_seen = false;
        _run_ticker.resetTime();
        cb(toolkit::SockException(toolkit::Err_other, ex.what()));
        return;
    }
    InfoL << joined(*argv);

    std::weak_ptr<FFmpegSource> weak = weak_from_this();
    _local_destination = isLocalHost(_media_info.host);
    if (_local_destination) {
        if (_media_info.schema != "rtsp" && _media_info.schema != "rtmp") {
            cb(toolkit::SockException(toolkit::Err_other, "本服务只支持rtmp/rtsp推流"));
            return;
        }
        findAsync(
            timeout_ms,
            toolkit::ifAlive(weak, [cb, timeout_ms](const auto& self, const mediakit::MediaSource::Ptr& src) {
                // The caller hears of success before the stream is taken over and the regular
                // watch begins.
                if (src) {
                    cb(toolkit::SockException());
                    self->adoptSource(src);
                    self->startTimer(timeout_ms);
                } else if (self->_process.wait(false)) {
                    cb(toolkit::SockException(toolkit::Err_other, "等待超时"));
                } else {
                    cb(toolkit::SockException(toolkit::Err_other, "ffmpeg已经退出,exit code = " +
                                                                      std::to_string(self->_process.exit_code())));
                }
            }));
        return;
    }
    // A remote destination cannot be watched: the child still running after timeout_ms is success.
    _timer = std::make_shared<toolkit::Timer>(
        static_cast<float>(timeout_ms) / 1000.0f,
        toolkit::ifAlive(weak,
                         [cb, timeout_ms](const auto& self) {
                             // This timer fires once, after timeout_ms (1500 gives 1.5 s). On
                             // success startTimer puts the one-second watch in its place; on
                             // failure the callback decides whether watching goes on.
                             if (self->_process.wait(false)) {
                                 cb(toolkit::SockException());
                                 self->startTimer(timeout_ms);
                             } else {
                                 cb(toolkit::SockException(
                                     toolkit::Err_other,
                                     "ffmpeg已经退出,exit code = " + std::to_string(self->_process.exit_code())));
                             }
                             return false;
                         }),
        _poller);
}

// Calls cb at once when the stream exists or no wait is allowed, so a wait of 0 is a plain lookup.
// Otherwise a delay task and a registration listener compete to answer.
void FFmpegSource::findAsync(int max_wait_ms, const std::function<void(const mediakit::MediaSource::Ptr&)>& cb) {
    auto src = mediakit::MediaSource::find(_media_info.schema, _media_info.vhost, _media_info.app, _media_info.stream);
    if (src || max_wait_ms <= 0) {
        cb(src);
        return;
    }
    // A new search replaces an unfinished one, whose cb then stays uncalled.
    stopFinding();
    // Both ways out run on the poller; the first one ends the wait and the other finds it over.
    std::weak_ptr<FFmpegSource> weak = weak_from_this();
    auto timeout =
        _poller->doDelayTask(static_cast<uint64_t>(max_wait_ms), toolkit::ifAlive(weak, [cb](const auto& self) {
                                 self->stopFinding();
                                 cb(nullptr);
                                 return uint64_t(0);
                             }));
    // Also serves as the identity of this search: the listener's check below compares it to see
    // whether the search is still the current one.
    _find_timeout = timeout;
    // A copy, because the listener need not run on this poller, where a later play rewrites
    // _media_info.
    const mediakit::MediaInfo wanted = _media_info;
    toolkit::NoticeCenter::Instance().addListener(
        this, mediakit::kBroadcastMediaChanged,
        [weak, wanted, cb, timeout](bool registered, mediakit::MediaSource& sender) {
            if (!registered || sender.getSchema() != wanted.schema || sender.getVhost() != wanted.vhost ||
                sender.getApp() != wanted.app || sender.getId() != wanted.stream) {
                return;
            }
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->_poller->async(toolkit::ifAlive(weak, [cb, timeout](const auto& self) {
                // After a time-out or a newer search _find_timeout is empty or another task, so a
                // registration that was queued meanwhile must not call cb a second time.
                if (self->_find_timeout != timeout) {
                    return;
                }
                self->stopFinding();
                // Looks the stream up again instead of keeping the sender; if it vanished before
                // this ran, cb gets null.
                self->findAsync(0, cb);
            }));
        });
}

void FFmpegSource::stopFinding() {
    toolkit::NoticeCenter::Instance().delListener(this, mediakit::kBroadcastMediaChanged);
    if (_find_timeout) {
        _find_timeout->cancel();
        _find_timeout.reset();
    }
}

// Puts this object in front of whoever received the stream's events so far and keeps that one as
// its delegate. Calling it again for the same stream changes nothing, which lets onTick call it
// every second.
void FFmpegSource::adoptSource(const mediakit::MediaSource::Ptr& source) {
    auto self = std::static_pointer_cast<mediakit::MediaSourceEvent>(shared_from_this());
    auto listener = source->getListener().lock();
    if (listener == self) {
        return;
    }
    // The stream's muxer answers for every schema of the stream: standing between it and the
    // publisher covers them all.
    if (auto muxer = std::dynamic_pointer_cast<mediakit::MediaSourceEventInterceptor>(listener)) {
        auto owner = muxer->getDelegate();
        // Going on here would make this object its own delegate, and close would then call itself
        // without end.
        if (owner == self) {
            return;
        }
        // The previous owner is stored first, so an event that arrives through the muxer already
        // finds its next receiver.
        setDelegate(owner);
        muxer->setDelegate(self);
    } else {
        setDelegate(listener);
        source->setListener(self);
    }
    // Reached only on a new takeover, so recording is requested once per registration and not at
    // each tick.
    if (_enable_hls) {
        source->setupRecord(0, true, "", 0);
    }
    if (_enable_mp4) {
        source->setupRecord(1, true, "", 0);
    }
}

// Replaces the timer in use. timeout_ms is passed along for the restarts that onTick makes, and
// the weak reference keeps the timer from holding this object alive.
void FFmpegSource::startTimer(int timeout_ms) {
    _timer = std::make_shared<toolkit::Timer>(
        1.0f, toolkit::ifAlive(weak_from_this(), [timeout_ms](const auto& self) { return self->onTick(timeout_ms); }),
        _poller);
}

bool FFmpegSource::onTick(int timeout_ms) {
    static toolkit::CachedSetting<int> restart_sec(ffmpeg_command::kRestartSec);
    // A setting of 0 or less turns periodic restarts off. Widening before the multiplication
    // matters: 3000000 s times 1000 would overflow an int.
    const bool restart_due =
        restart_sec.get() > 0 && _replay_ticker.elapsedTime() > static_cast<uint64_t>(restart_sec.get()) * 1000;
    std::weak_ptr<FFmpegSource> weak = weak_from_this();

    if (_local_destination) {
        auto found =
            mediakit::MediaSource::find(_media_info.schema, _media_info.vhost, _media_info.app, _media_info.stream);
        if (found && !restart_due) {
            // A stream that registered again (ffmpeg pushed anew) is taken over again.
            adoptSource(found);
            return true;
        }
        if (restart_due) {
            // This resets _replay_ticker, so the 20 s test below cannot hold afterwards;
            // restart_due itself lets play go ahead.
            restartChild();
        }
        // Started again right after a forced restart; a stream that went away, every 20 s.
        if (restart_due || _run_failed || _replay_ticker.elapsedTime() > kReplayIntervalMs) {
            _replay_ticker.resetTime();
            // The result is not needed: the timer keeps ticking and later ticks look for the
            // stream themselves.
            play(_ffmpeg_cmd_key, _src_url, _dst_url, timeout_ms, [](const toolkit::SockException&) {});
        }
        return true;
    }

    const bool ended = !_process.wait(false);
    // A child that ended waits out its back-off, while a periodic restart goes ahead regardless.
    if (ended && !restart_due && !backoffOver()) {
        return true;
    }
    if (ended || restart_due) {
        if (restart_due) {
            restartChild();
        }
        play(_ffmpeg_cmd_key, _src_url, _dst_url, timeout_ms,
             toolkit::ifAlive(weak, [](const auto& self, const toolkit::SockException& ex) {
                 // For a remote destination play may have replaced the ticking timer with its
                 // one-time check, so after an error ticking has to be started again. Later
                 // restarts then use 10 s as their timeout.
                 if (ex) {
                     self->startTimer(kRetryTimeoutMs);
                 }
             }));
    }
    return true;
}

// The first call after an exit fixes the wait, and later calls only compare the time passed. Runs
// that keep ending early wait 1000, 2000, 4000 and so on up to 32000, then 60000 instead of 64000;
// a run of 60 s or more goes back to 1000. The run's length is taken when the exit is noticed, so
// it includes the delay until that tick.
bool FFmpegSource::backoffOver() {
    if (!_exit_seen) {
        _exit_seen = true;
        _exit_ticker.resetTime();
        const bool short_run = _run_ticker.elapsedTime() < kMaxBackoffMs;
        _backoff_ms = short_run && _backoff_ms != 0 ? std::min(_backoff_ms * 2, kMaxBackoffMs) : kMinBackoffMs;
    }
    return _exit_ticker.elapsedTime() >= _backoff_ms;
}

void FFmpegSource::keepLog(const std::string& path) {
    _logs.push_back(path);
    // With three paths held, a fourth deletes the file of the oldest run.
    while (_logs.size() > kKeptLogs) {
        std::remove(_logs.front().c_str());
        _logs.pop_front();
    }
}

// Only stops the child and begins a new restart period; the caller has to follow with play to
// start the next one.
void FFmpegSource::restartChild() {
    _replay_ticker.resetTime();
    if (_process.wait(false)) {
        _process.kill(2000, false);
    }
    InfoL << "FFmpeg即将重启, 将会继续拉流 " << _src_url;
}

mediakit::MediaOriginType FFmpegSource::getOriginType(mediakit::MediaSource&) const {
    return mediakit::MediaOriginType::ffmpeg_pull;
}

// Reports the URL ffmpeg pulls from, not the address it pushes to.
std::string FFmpegSource::getOriginUrl(mediakit::MediaSource&) const { return _src_url; }

// The connection to the origin belongs to the child process, so there is no socket to describe.
std::shared_ptr<toolkit::SockInfo> FFmpegSource::getOriginSock(mediakit::MediaSource&) const { return nullptr; }

bool FFmpegSource::close(mediakit::MediaSource& sender) {
    auto delegate = getDelegate();
    // The previous owner is asked first and can refuse; the close handler then does not run and
    // the child is left alone.
    if (delegate && !delegate->close(sender)) {
        return false;
    }
    // The handler usually drops the owner's reference: this object lives to the end of the call.
    auto self = shared_from_this();
    if (_on_close) {
        _on_close();
    }
    return true;
}
