/*
 * Starts and watches child processes for tests. spawn_process does the launch, and ChildProcess
 * adds output files of its own and remembers the exit status, which stays -1 until wait_exit has
 * reaped the child. Output is checked by reading those files again, so it can be examined both
 * while the child runs and after it has ended.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/wait.h"

extern char** environ;

namespace test_support {

pid_t spawn_process(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
                    const std::vector<std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!out_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Opening the path twice would give two file offsets, and the two outputs would overwrite each
    // other; dup2 shares one. It works because file actions run in the order they were added, so
    // descriptor 1 is already open.
    if (!err_path.empty() && err_path == out_path) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (!err_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // Pointers are taken only once env_text is complete, since a growing vector moves its strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (args[0] == nullptr || posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop_process(pid_t pid) {
    // kill treats 0 and negative pids as groups of processes, and -1 is what a failed spawn
    // returns.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

ProcessUsage process_usage(pid_t pid) {
    ProcessUsage usage;
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // search goes for the last one.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return usage;
    // fields from the third on (state); utime and stime are the 14th and 15th, rss the 24th
    std::istringstream fields(text.substr(name_end + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 22) return usage;
    // f[0] is field 3, so an index is the field number less 3: utime is f[11] and rss is f[21].
    // The times are in clock ticks and rss is in pages, so 4096-byte pages count 4 kB each.
    usage.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
    usage.rss_kb = std::stol(f[21]) * (sysconf(_SC_PAGESIZE) / 1024);
    return usage;
}

int run_command(const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    const int status = pclose(pipe);
    if (out != nullptr) *out = std::move(text);
    return status;
}

std::string command_output(const std::string& command) {
    std::string out;
    run_command(command, &out);
    return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out_dir,
                           const std::vector<std::string>& env) {
    // Numbers the children across the whole process, so several in one folder keep separate files,
    // even when started from different threads.
    static std::atomic<int> serial{0};
    const std::string base = out_dir + "/proc" + std::to_string(serial++);
    _out = base + ".out";
    _err = base + ".err";
    _pid = spawn_process(argv, _out, _err, env);
}

ChildProcess::~ChildProcess() {
    // Once wait_exit has reaped the child, the kernel may give its pid to another process, so no
    // signal is sent after that; signal() keeps the same rule.
    if (_pid > 0 && _status < 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
}

bool ChildProcess::signal(int sig) { return _pid > 0 && _status < 0 && kill(_pid, sig) == 0; }

int ChildProcess::wait_exit(int timeout_ms) {
    // A child can be reaped only once, so later calls return the stored status.
    if (_status >= 0 || _pid <= 0) return _status;
    wait_until(
        [this] {
            int status = 0;
            if (waitpid(_pid, &status, WNOHANG) != _pid) return false;
            // An exit code of 3 gives 3, and death by SIGKILL (9) gives 137.
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeout_ms, 20);
    return _status;
}

std::string ChildProcess::out() const { return read_text(_out); }

std::string ChildProcess::err() const { return read_text(_err); }

bool ChildProcess::wait_for_text(const std::string& text, int timeout_ms) const {
    return wait_until([&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; },
                      timeout_ms, 20);
}

}  // namespace test_support
