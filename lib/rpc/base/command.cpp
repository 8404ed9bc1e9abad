/*
 * Runs a child process with its output on a pipe and turns its end into one int. The parent first
 * drains the pipe until end of file or the deadline, then reaps the child with waitpid. Both
 * phases share a single deadline, taken before the spawn, so time spent reading shortens the wait
 * for the exit.
 */
#include "rpc/base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace rpc {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll: -1 without a deadline, never below 0.
int remaining_ms(bool timed, Clock::time_point deadline) {
    if (!timed) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Rounds down, so less than a millisecond left counts as expired; the cap keeps the result
    // within poll's int.
    return left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
}

}  // namespace

int read_command_output(std::string* output, const std::vector<std::string>& argv, const CommandOptions& options) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    const bool timed = options.timeout_ms > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timed ? options.timeout_ms : 0);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copies made by dup2 below
    // lose the flag and stay open there.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (options.merge_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The program starts with SIGPIPE at its default even where this process ignores it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // posix_spawnp returns its error instead of setting errno, hence the copy from rc further
    // down.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or read would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        errno = rc;
        return -1;
    }
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, remaining_ms(timed, deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            timed_out = true;
            break;
        }
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            // Output is read even when the caller passes null, so the command can't block on a
            // full pipe.
            if (output) output->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    // A command that closed its output is usually about to exit: look again soon, then less often.
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        // Blocks when there is no limit or the child has just been killed; otherwise it polls, so
        // that the deadline can be checked between attempts.
        pid_t done = waitpid(pid, &status, timed && !timed_out ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Output closed but the command still runs: wait for it within the time limit.
        if (remaining_ms(timed, deadline) == 0) {
            timed_out = true;
            kill(pid, SIGKILL);
            // Goes round again to reap the killed child, which would otherwise remain a zombie.
            continue;
        }
        std::this_thread::sleep_for(pause);
        // The pause doubles from 100 us through 200 and 400 up to 5 ms.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    if (timed_out) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A command ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace rpc
