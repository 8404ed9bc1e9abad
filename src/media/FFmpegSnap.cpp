#include "media/FFmpegSnap.h"

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <mutex>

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
constexpr int kKillGraceMs = 2000;

// Signals a child until it has ended; once ended (not yet reaped, so its pid cannot be taken by
// another process meanwhile) it is left alone.
class ChildStopper {
public:
    explicit ChildStopper(int pid) : _pid(pid) {}
    void signal(int sig) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_ended) {
            ::kill(_pid, sig);
        }
    }
    void ended() {
        std::lock_guard<std::mutex> lock(_mutex);
        _ended = true;
    }

private:
    std::mutex _mutex;
    const int _pid;
    bool _ended = false;
};

// Runs the snapshot command on the calling work-poller thread; output is the template's third word.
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
    const std::string program = ffmpeg_command::absolute_setting_path(bin.get());
    auto argv = ffmpeg_command::make_argv(snap.get(), program, play_url, output);
    if (!argv) {
        WarnL << "ffmpeg截图模板(" << snap.get() << ")须有且只有三个完整的%s, 已采用默认模板("
              << ffmpeg_command::kDefaultSnap << ")";
        argv = ffmpeg_command::make_argv(ffmpeg_command::kDefaultSnap, program, play_url, output);
    }
    const std::string log_base = ffmpeg_command::log_base(log.get());
    Process process;
    try {
        process.run(*argv, log_base);
    } catch (const std::exception& ex) {
        cb(false, ex.what());
        return;
    }
    const int pid = process.pid();
    auto stopper = std::make_shared<ChildStopper>(pid);
    const double left_ms = timeout_ms - static_cast<double>(ticker.elapsedTime());
    auto poller = toolkit::EventPollerPool::Instance().getPoller();
    auto kill_task = poller->doDelayTask(left_ms > 0 ? static_cast<uint64_t>(left_ms) : 0, [stopper, poller]() {
        stopper->signal(SIGTERM);
        poller->doDelayTask(kKillGraceMs, [stopper]() -> uint64_t {
            stopper->signal(SIGKILL);
            return 0;
        });
        return uint64_t(0);
    });
    // Waits for the end without reaping, so that no signal can reach a recycled pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    stopper->ended();
    kill_task->cancel();
    process.wait(true);

    const bool ok = process.exit_code() == 0 && (!need_file || toolkit::File::fileSize(output) > 0);
    std::string reason;
    if (!ok && !log_base.empty()) {
        reason = ffmpeg_command::file_tail(log_base + "." + std::to_string(pid), kReasonBytes);
    }
    cb(ok, reason);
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
