/*
 * Starts an external program as a child process, then stops and reaps it. Both run() forms end in
 * start(), which first stops the previous child, fills a ChildPlan and clones; child_main() then
 * resets inherited settings, points the output at the log and calls execv. wait() and kill() work
 * through s_wait() and s_kill(), which take a pid and not the object, so a delayed kill can finish
 * after the Process is gone. _pid is above 0 only while this object still has a child to signal or
 * reap.
 */
#include "common/Process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/signal_safe.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

namespace {

constexpr size_t kStackSize = 8 * 1024 * 1024;

// Everything the child needs, prepared by the parent: between clone and exec the child only
// makes async-signal-safe calls on this.
struct ChildPlan {
    std::vector<std::string> pieces;
    // Points into the strings of pieces and ends with a null pointer, as execv requires; pieces
    // must not change once this is filled.
    std::vector<char*> argv;
    std::string command;
    std::string log_base;
    cpu_set_t all_cpus;
};

// Small async-signal-safe text builder on a fixed buffer.
class SafeText {
public:
    // Text that does not fit is dropped: at most 4095 characters are kept, so a very long command
    // is cut and whatever is added after it is lost.
    void add(const char* s) {
        while (*s != '\0' && _len < sizeof(_buf) - 1) {
            _buf[_len++] = *s++;
        }
        _buf[_len] = '\0';
    }
    void add(long v) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters plus the terminating
        // zero.
        char number[24];
        safe_format_long(number, v, 1);
        add(number);
    }
    const char* c_str() const { return _buf; }
    void write_to(int fd) const { (void)!::write(fd, _buf, _len); }

private:
    char _buf[4096] = {0};
    size_t _len = 0;
};

// Prints the errno negated, so ENOENT shows as -2 followed by its description. Callers pass errno
// as an argument, which reads it before the writes here can change it.
void print_error(const char* format_head, const char* path, const char* format_mid, int err) {
    SafeText text;
    text.add(format_head);
    text.add(path);
    text.add(format_mid);
    text.add(static_cast<long>(-err));
    text.add("(");
    const char* desc = strerrordesc_np(err);
    text.add(desc != nullptr ? desc : "unknown error");
    text.add(")\r\n");
    text.write_to(STDERR_FILENO);
}

int child_main(void* arg) {
    const auto* plan = static_cast<const ChildPlan*>(arg);
    sigset_t empty;
    sigemptyset(&empty);
    // The signal mask survives execv, so a signal blocked in the cloning thread would stay blocked
    // in the program.
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    // Affinity is inherited too; without this the program would be confined to the CPUs of the
    // thread that started it.
    sched_setaffinity(0, sizeof(plan->all_cpus), &plan->all_cpus);
    struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGPIPE: the node ignores it, and an ignored signal stays ignored across execv.
    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGABRT, SIGPIPE}) {
        sigaction(sig, &dfl, nullptr);
    }
    // open() returns the lowest free descriptor, so closing 0 first makes /dev/null the new
    // standard input. An input that is not a terminal is passed on unchanged.
    if (isatty(STDIN_FILENO)) {
        close(STDIN_FILENO);
        open("/dev/null", O_RDONLY, 0666);
    }
    SafeText path;
    if (plan->log_base.empty()) {
        path.add("/dev/null");
    } else {
        path.add(plan->log_base.c_str());
        path.add(".");
        path.add(static_cast<long>(getpid()));
    }
    // The name uses the child's own pid, which exists only after the clone. O_CLOEXEC does not
    // carry over to the copies dup2 makes, so standard output and error stay open across execv.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A log that cannot be opened does not stop the start: the program then runs with the
        // inherited output descriptors.
        print_error("open log file ", path.c_str(), " failed:", errno);
    } else {
        if (dup2(fd, STDOUT_FILENO) < 0) {
            print_error("dup2 stdout file ", path.c_str(), " failed:", errno);
        }
        if (dup2(fd, STDERR_FILENO) < 0) {
            print_error("dup2 stderr file  ", path.c_str(), " failed:", errno);
        }
        close(fd);
    }
    SafeText banner;
    banner.add("\r\n\r\n#### pid=");
    banner.add(static_cast<long>(getpid()));
    banner.add(",cmd=");
    banner.add(plan->command.c_str());
    banner.add(" #####\r\n\r\n");
    banner.write_to(STDERR_FILENO);
    // The program gets no descriptor of ours: a child outliving the node must not hold its ports.
    close_range(3, ~0U, 0);
    execv(plan->argv[0], plan->argv.data());
    // execv returns only on failure. errno is saved at once, before later calls can overwrite it.
    int err = errno;
    SafeText failed;
    failed.add("execv process failed:");
    failed.add(static_cast<long>(err));
    failed.add("(");
    const char* desc = strerrordesc_np(err);
    failed.add(desc != nullptr ? desc : "unknown error");
    failed.add(")\r\n");
    failed.write_to(STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
    // or be flushed a second time here. The parent sees exit code 255.
    _exit(255);
}

}  // namespace

Process::Process() = default;

// Does not block: a running child gets SIGTERM now, and the delayed task reaps it or kills it 2
// seconds later.
Process::~Process() { kill(2000, false); }

void Process::run(const std::string& command, const std::string& log_file) {
    start(toolkit::split(command, " "), command, log_file);
}

void Process::run(const std::vector<std::string>& argv, const std::string& log_file) {
    // The joined text is for the log banner only. The program receives argv itself, so an argument
    // holding a blank stays one argument.
    std::string command;
    for (const auto& arg : argv) {
        command += (command.empty() ? "" : " ") + arg;
    }
    start(argv, command, log_file);
}

void Process::start(std::vector<std::string> argv, const std::string& command, const std::string& log_file) {
    // Comes before the check of argv, so the old child is stopped even when the new command is
    // empty and this throws.
    kill(2000, false);
    if (argv.empty() || argv.front().empty()) {
        throw std::runtime_error("fork child process failed,err:empty command");
    }
    ChildPlan plan;
    plan.command = command;
    plan.log_base = log_file;
    // The strings move into the plan before their addresses are taken; pointers taken earlier
    // could dangle after the move.
    plan.pieces = std::move(argv);
    for (auto& piece : plan.pieces) {
        plan.argv.push_back(piece.data());
    }
    plan.argv.push_back(nullptr);
    CPU_ZERO(&plan.all_cpus);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        CPU_SET(i, &plan.all_cpus);
    }

    _stack = malloc(kStackSize);
    if (_stack == nullptr) {
        throw std::runtime_error("fork child process failed,err:out of memory");
    }
    // The stack grows downwards, so clone gets its upper end. Without CLONE_VM the child works on
    // a copy of this memory, which is why plan may go out of scope here and the parent may free
    // _stack while the child runs. SIGCHLD as the exit signal lets plain waitpid reap it.
    int pid = clone(child_main, static_cast<char*>(_stack) + kStackSize, CLONE_FS | SIGCHLD, &plan);
    if (pid < 0) {
        std::string err = strerror(errno);
        WarnL << "clone process failed:" << err;
        free(_stack);
        _stack = nullptr;
        throw std::runtime_error("fork child process failed,err:" + err);
    }
    _pid = pid;
    _exit_code = 0;
    // Must be built the same way as the path in child_main(), or the logged name would not match
    // the file.
    std::string path = log_file.empty() ? "/dev/null" : log_file + "." + std::to_string(pid);
    InfoL << "start child process " << pid << ", log file:" << path;
}

bool Process::wait(bool block) {
    // Without a child s_wait() returns false at once and the last exit code stays; freeing the
    // null stack does nothing.
    if (s_wait(_pid, _handle, &_exit_code, block)) {
        return true;
    }
    // Reaped: its pid may be given to another process, which must never get our signals.
    _pid = -1;
    free(_stack);
    _stack = nullptr;
    return false;
}

int Process::exit_code() const { return _exit_code; }

void Process::kill(int max_delay_ms, bool force) {
    if (_pid <= 0) {
        return;
    }
    // Nothing is stored in _exit_code on this path, so after a kill exit_code() still gives the
    // value from before it.
    s_kill(_pid, _handle, max_delay_ms, force);
    _pid = -1;
    free(_stack);
    _stack = nullptr;
}

bool s_wait(int pid, void*, int* exit_code, bool block) {
    if (pid <= 0) {
        return false;
    }
    int status = 0;
    int ret;
    // A signal handled by this process can interrupt waitpid; that says nothing about the child,
    // so the call is repeated.
    do {
        ret = waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        WarnL << "waitpid failed, pid=" << pid << ", err=" << strerror(errno);
        return false;
    }
    // With WNOHANG, 0 means the child exists but has not ended.
    if (ret == 0) {
        return true;
    }
    // A program that returned 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (exit_code != nullptr) {
        *exit_code = code;
    }
    InfoL << "process terminated, pid=" << pid << ", exit code=" << code;
    return false;
}

void s_kill(int pid, void* handle, int max_delay_ms, bool force) {
    if (pid <= 0) {
        return;
    }
    if (::kill(pid, force ? SIGKILL : SIGTERM) != 0) {
        WarnL << "kill process " << pid << " failed:" << strerror(errno);
        return;
    }
    if (force) {
        // SIGKILL cannot be caught, so the blocking wait is expected to be short; it also removes
        // the zombie.
        s_wait(pid, handle, nullptr, true);
        DebugL << "force kill " << pid << " success!";
        return;
    }
    auto poller = toolkit::EventPollerPool::Instance().getPoller();
    // The pid stays reserved until the child is reaped, even if it ends early, so this task can
    // still use the number. The s_wait() call reaps a child that obeyed SIGTERM; otherwise the
    // forced call kills and reaps it.
    poller->doDelayTask(max_delay_ms, [pid, handle]() -> uint64_t {
        if (s_wait(pid, handle, nullptr, false)) {
            WarnL << "process still working,force kill it:" << pid;
            s_kill(pid, handle, 0, true);
        }
        return 0;
    });
}
