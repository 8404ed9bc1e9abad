/*
 * Starts programs with their output sent to files, watches and stops them, and gives tests a free
 * port, an empty directory, a command's output and a polling wait. A child's state lies in _pid
 * and _status: a negative _status means it has not been reaped, and signalling, waiting and
 * destruction depend on that. Output is read from the files anew on each request, so it is
 * available while the child runs and after its end.
 */
#include "process_util.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out_dir,
                           const std::vector<std::string>& env) {
    // The counter is shared by all children of this process, so two in one directory write to
    // proc0 and proc1.
    static int serial = 0;
    std::string base = out_dir + "/proc" + std::to_string(serial++);
    _out = base + ".out";
    _err = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, _err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // Pointers are taken once env_text is complete, because a growing vector may move its strings.
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument has to be a path. After a failure
    // _pid is -1, which makes signal() return false and the destructor do nothing.
    if (posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        _pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    // A reaped child is left alone, as its process id may by then belong to another process.
    if (_pid > 0 && _status < 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }
}

bool ChildProcess::signal(int sig) { return _pid > 0 && _status < 0 && kill(_pid, sig) == 0; }

int ChildProcess::wait_exit(int timeout_ms) {
    if (_status >= 0) {
        return _status;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        pid_t r = waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            // An exit with 3 is stored as 3, an end by SIGKILL (9) as 128 + 9 = 137. Neither is
            // negative, which marks the child as reaped.
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return _status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

std::string ChildProcess::out() const { return read_text(_out); }

std::string ChildProcess::err() const { return read_text(_err); }

bool ChildProcess::wait_for_text(const std::string& text, int timeout_ms) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The body runs before the clock is checked, so a time-out of 0 still looks once.
    do {
        if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still 0, which makes the kernel choose a free port; getsockname then reads
    // it back.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string fresh_dir(const std::string& name) {
    std::string dir = ::testing::TempDir() + "/" + name;
    // Removes what an earlier run left under the same name.
    std::system(("rm -rf '" + dir + "'").c_str());
    mkdir(dir.c_str(), 0755);
    return dir;
}

std::string exec_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}
