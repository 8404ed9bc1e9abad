#include "media/FFmpegSnap.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "common/Process.h"
#include "media/FFmpegCommand.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/logger.h"

namespace FFmpegSnap {

namespace {

constexpr size_t kReasonBytes = 4096;
constexpr uint64_t kKillGraceMs = 2000;
// How often a watch looks whether its child has ended.
constexpr uint64_t kWatchMs = 50;
// Snapshots whose ffmpeg runs at once; more are refused.
constexpr int kMaxRunning = 8;

std::atomic<int> g_running{0};

// One running snapshot: its child, watched from one event poller until it ends. The child is
// signalled and reaped only on that poller, so no signal can reach a recycled pid. Holds one of the
// running places (taken by runSnap) until it is gone.
class SnapRun : public std::enable_shared_from_this<SnapRun> {
public:
    SnapRun(std::string output, bool need_file, std::string log_base, onSnap cb)
        : _output(std::move(output)), _need_file(need_file), _log_base(std::move(log_base)), _cb(std::move(cb)) {}
    ~SnapRun() { --g_running; }

    // Starts the child (throws when it cannot be created).
    void start(const std::vector<std::string>& argv) {
        _process.run(argv, _log_base);
        _log = _log_base.empty() ? std::string() : _log_base + "." + std::to_string(_process.pid());
    }

    // Watches the child until it ends; stops it when left_ms have passed.
    void watch(uint64_t left_ms) {
        auto self = shared_from_this();
        _poller = toolkit::EventPollerPool::Instance().getPoller();
        _poller->async([self, left_ms] {
            std::weak_ptr<SnapRun> weak = self;
            self->_kill_task = self->_poller->doDelayTask(left_ms, [weak]() -> uint64_t {
                auto run = weak.lock();
                return run ? run->stop() : 0;
            });
            self->_poller->doDelayTask(kWatchMs, [self]() -> uint64_t { return self->ended() ? 0 : kWatchMs; });
        });
    }

private:
    // SIGTERM at the time-out, SIGKILL after the grace.
    uint64_t stop() {
        if (_done) return 0;
        if (!_terminated) {
            _terminated = true;
            ::kill(_process.pid(), SIGTERM);
            return kKillGraceMs;
        }
        ::kill(_process.pid(), SIGKILL);
        return 0;
    }

    bool ended() {
        if (_process.wait(false)) return false;
        _done = true;
        if (_kill_task) _kill_task->cancel();
        // the files and the completion: on a work thread, not on the poller
        toolkit::WorkThreadPool::Instance().getPoller()->async(
            [cb = _cb, code = _process.exit_code(), need_file = _need_file, output = _output, log = _log] {
                const bool ok = code == 0 && (!need_file || toolkit::File::fileSize(output) > 0);
                std::string reason;
                if (!log.empty()) {
                    if (!ok) reason = ffmpeg_command::file_tail(log, kReasonBytes);
                    std::remove(log.c_str());
                }
                cb(ok, reason);
            });
        return true;
    }

    Process _process;
    const std::string _output;
    const bool _need_file;
    const std::string _log_base;
    std::string _log;  // the child's log file
    const onSnap _cb;
    toolkit::EventPoller::Ptr _poller;
    toolkit::DelayTask::Ptr _kill_task;
    bool _terminated = false;
    bool _done = false;
};

// Starts the snapshot command; output is the template's third word. cb runs once, on a work thread.
void runSnap(const std::string& play_url, const std::string& output, const toolkit::Ticker& ticker, float timeout_sec,
             bool need_file, const onSnap& cb) {
    static toolkit::CachedSetting<std::string> bin(ffmpeg_command::kBin);
    static toolkit::CachedSetting<std::string> snap(ffmpeg_command::kSnap);
    static toolkit::CachedSetting<std::string> log(ffmpeg_command::kLog);

    const double timeout_ms = static_cast<double>(timeout_sec) * 1000.0;
    if (static_cast<double>(ticker.elapsedTime()) > timeout_ms) {
        cb(false, "wait work poller schedule snap task timeout");
        return;
    }
    if (!ffmpeg_command::is_safe_url(play_url)) {
        cb(false, "url refused: empty, with blanks or control characters, or starting with '-'");
        return;
    }
    if (++g_running > kMaxRunning) {
        --g_running;
        cb(false, "too many snapshots running");
        return;
    }
    const std::string program = ffmpeg_command::absolute_setting_path(bin.get());
    auto argv = ffmpeg_command::make_argv(snap.get(), program, play_url, output);
    if (!argv) {
        WarnL << "ffmpeg截图模板(" << snap.get() << ")须有且只有三个完整的%s, 已采用默认模板("
              << ffmpeg_command::kDefaultSnap << ")";
        argv = ffmpeg_command::make_argv(ffmpeg_command::kDefaultSnap, program, play_url, output);
    }
    auto run = std::make_shared<SnapRun>(output, need_file, ffmpeg_command::log_base(log.get()), cb);
    try {
        run->start(*argv);
    } catch (const std::exception& ex) {
        cb(false, ex.what());
        return;
    }
    const double left_ms = timeout_ms - static_cast<double>(ticker.elapsedTime());
    run->watch(left_ms > 0 ? static_cast<uint64_t>(left_ms) : 0);
}

void postSnap(const std::string& play_url, const std::string& output, float timeout_sec, bool need_file,
              const onSnap& cb) {
    toolkit::Ticker ticker;
    toolkit::WorkThreadPool::Instance().getPoller()->async([play_url, output, ticker, timeout_sec, need_file, cb]() {
        runSnap(play_url, output, ticker, timeout_sec, need_file, cb);
    });
}

}  // namespace

void makeSnap(const std::string& play_url, const std::string& save_path, float timeout_sec, const onSnap& cb) {
    postSnap(play_url, save_path, timeout_sec, true, cb);
}

void makeSnapDir(const std::string& play_url, const std::string& save_dir, float timeout_sec, const onSnap& cb) {
    postSnap(play_url, save_dir + "/img-%03d.jpeg", timeout_sec, false, cb);
}

}  // namespace FFmpegSnap
