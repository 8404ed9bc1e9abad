/*
 * Prepares a server process, reports its crashes and restarts it when it ends. systemSetup copies
 * paths, version, time zone offset and the executable's load range into globals, then installs
 * crashHandler, which only reads them, because looking them up inside a signal handler could
 * deadlock or crash again. startDaemon forks a worker and stays in the parent as its watchdog,
 * sharing the worker's pid with the SIGINT handler through g_child_pid.
 */
#include "common/system_setup.h"

#include <execinfo.h>
#include <link.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "common/signal_safe.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/util.h"

namespace {

constexpr int kMaxFrames = 128;

// Prepared by systemSetup, read by the handler.
char g_exe_path[PATH_MAX];
char g_exe_name[256];
char g_crash_dir[PATH_MAX];
char g_version[256];
long g_utc_offset = 0;
uintptr_t g_exe_begin = 0;
uintptr_t g_exe_end = 0;
volatile sig_atomic_t g_child_pid = 0;

void put(int fd, const char* s) { (void)!::write(fd, s, strlen(s)); }

// A failed write is ignored: with fd -1, when the report could not be opened, the stderr copy
// still appears.
void put_both(int fd, const char* s) {
    put(fd, s);
    put(STDERR_FILENO, s);
}

// Needs room for 19 bytes with a 64-bit value: "0x", 16 digits and the terminator. Zero gives
// "0x0" because the loop runs once before testing.
void format_hex(char* out, uintptr_t v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    out[0] = '0';
    out[1] = 'x';
    int k = 2;
    while (n > 0) out[k++] = digits[--n];
    out[k] = '\0';
}

// "%Y-%m-%d %H:%M:%S" of the local time without the C library's time zone code.
void format_now(char* out) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long t = ts.tv_sec + g_utc_offset;
    long days = t / 86400, secs = t % 86400;
    // Division truncates toward zero, so a time before 1970 needs its remainder made positive: -1
    // s becomes day -1, second 86399.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // civil date from days since 1970-01-01
    long z = days + 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 146097 days (400
    // years). Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so 1 January;
    // the month test below then moves year 1969 to 1970.
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    long d = doy - (153 * mp + 2) / 5 + 1;
    long m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    const long parts[] = {y, m, d, secs / 3600, secs % 3600 / 60, secs % 60};
    const char* seps[] = {"-", "-", " ", ":", ":", ""};
    out[0] = '\0';
    char num[24];
    for (int i = 0; i < 6; ++i) {
        safe_format_long(num, parts[i], i == 0 ? 4 : 2);
        strcat(out, num);
        strcat(out, seps[i]);
    }
}

// Runs addr2line for one address, its output to both descriptors.
void resolve_into(int fd, const char* address) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        const char* argv[] = {"addr2line", "-C", "-f", "-e", g_exe_path, address, nullptr};
        execv("/usr/bin/addr2line", const_cast<char* const*>(argv));
        _exit(127);
    }
    // With the write end still open here, read would never see end of file. If fork failed,
    // closing it makes the loop end at once.
    close(fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        (void)!::write(fd, buffer, static_cast<size_t>(n));
        (void)!::write(STDERR_FILENO, buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
}

void raise_limit(int resource, const char* text) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0) {
        return;
    }
    struct rlimit wanted {RLIM_INFINITY, RLIM_INFINITY};
    // An unprivileged process may not raise its hard limit, so the fallback lifts the soft limit
    // to it: soft 1024 and hard 4096 become 4096 for both.
    if (setrlimit(resource, &wanted) != 0) {
        wanted.rlim_cur = wanted.rlim_max = limit.rlim_max;
        setrlimit(resource, &wanted);
    }
    InfoL << text << static_cast<unsigned long long>(wanted.rlim_cur);
}

void copy_text(char* out, size_t size, const std::string& text) {
    strncpy(out, text.c_str(), size - 1);
    out[size - 1] = '\0';
}

void on_parent_sigint(int) {
    put(STDERR_FILENO, "收到主动退出信号,关闭父进程与子进程\n");
    if (g_child_pid > 0) {
        kill(g_child_pid, SIGINT);
    }
    _exit(0);
}

}  // namespace

void systemSetup() {
    raise_limit(RLIMIT_CORE, "core文件大小设置为:");
    raise_limit(RLIMIT_NOFILE, "文件最大描述符个数设置为:");

    copy_text(g_exe_path, sizeof(g_exe_path), toolkit::exePath());
    copy_text(g_exe_name, sizeof(g_exe_name), toolkit::exeName());
    copy_text(g_crash_dir, sizeof(g_crash_dir), toolkit::exeDir());
    copy_text(g_version, sizeof(g_version), std::string("gbs media ") + GBS_SOURCE_REVISION);
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    g_utc_offset = local.tm_gmtoff;
    // Load range of the executable: its frames are resolved by offset (it is position independent).
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void*) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    // The highest segment end closes the range; segment addresses are relative to
                    // the load base dlpi_addr.
                    g_exe_end = std::max<uintptr_t>(g_exe_end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
                }
            }
            g_exe_begin = info->dlpi_addr;
            return 1;  // the first object is the executable
        },
        nullptr);
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside the handler

    // Installed last, since the handler reads the globals filled above.
    struct sigaction action {};
    action.sa_handler = crashHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGABRT, &action, nullptr);
    signal(SIGHUP, SIG_IGN);
}

void crashHandler(int sig) {
    // Back to the default action first, so that the raise at the end kills the process instead of
    // entering here again.
    signal(sig, SIG_DFL);
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);

    char path[PATH_MAX + 32];
    char num[24];
    path[0] = '\0';
    strcat(path, g_crash_dir);
    strcat(path, "crash.");
    safe_format_long(num, getpid(), 1);
    strcat(path, num);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    char when[64];
    format_now(when);
    put_both(fd, "## crash date:");
    put_both(fd, when);
    put_both(fd, "\n## exe:       ");
    put_both(fd, g_exe_name);
    put_both(fd, "\n## signal:    ");
    safe_format_long(num, sig, 1);
    put_both(fd, num);
    put_both(fd, "\n## version:   ");
    put_both(fd, g_version);
    put_both(fd, "\n## stack:     \n");
    for (int i = 0; i < count; ++i) {
        put_both(fd, "[");
        safe_format_long(num, i, 1);
        put_both(fd, num);
        put_both(fd, "]: ");
        if (fd >= 0) backtrace_symbols_fd(&frames[i], 1, fd);
        backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);
        char address[24];
        auto pc = reinterpret_cast<uintptr_t>(frames[i]);
        // addr2line wants offsets into the executable: base 0x555555554000 and pc 0x555555555234
        // give 0x1234. Addresses outside it are passed unchanged.
        format_hex(address, pc >= g_exe_begin && pc < g_exe_end ? pc - g_exe_begin : pc);
        resolve_into(fd, address);
    }
    put(STDERR_FILENO, "\n");
    if (fd >= 0) {
        close(fd);
    }
    // Ends the process also when the signal was sent rather than caused by a fault.
    raise(sig);
}

void startDaemon(bool& restart_flag) {
    restart_flag = true;
    while (true) {
        pid_t pid;
        while ((pid = fork()) < 0) {
            WarnL << "fork失败:" << strerror(errno);
            sleep(1);
        }
        if (pid == 0) {
            // From the second round on, fork copies the parent's SIGINT handler, which would
            // signal the previous child's pid and exit.
            signal(SIGINT, SIG_DFL);
            return;
        }
        g_child_pid = pid;
        DebugL << "启动子进程:" << pid;
        signal(SIGINT, on_parent_sigint);
        while (waitpid(pid, nullptr, 0) < 0) {
            if (errno != EINTR) {
                break;
            }
            DebugL << "waitpid被中断:" << strerror(errno);
        }
        WarnL << "子进程退出";
        sleep(3);
        // Takes effect at the next fork: that child copies the parent's memory and returns with
        // false, while the first one returned with true.
        restart_flag = false;
    }
}
