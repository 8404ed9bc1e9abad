#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A child process with its standard output and error in files, for whole-process tests.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& out_dir,
                 const std::vector<std::string>& env = {});
    ~ChildProcess();

    int pid() const { return _pid; }
    // Sends a signal; false when the child is gone.
    bool signal(int sig);
    // Waits up to timeout_ms for the exit; returns the exit status, 128 + signal, or -1 on time-out.
    int wait_exit(int timeout_ms);
    std::string out() const;
    std::string err() const;
    // Waits until the standard output or error holds text.
    bool wait_for_text(const std::string& text, int timeout_ms) const;

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    int _pid = -1;
    int _status = -1;
    std::string _out;
    std::string _err;
};

// Polls cond every 100 ms until it holds or limit has passed; its last answer.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// A TCP port that was free a moment ago.
int free_port();
// The text of a file ("" when missing).
std::string read_text(const std::string& path);
// Standard output of a shell command.
std::string exec_output(const std::string& command);
// A fresh empty directory below the test's temporary directory.
std::string fresh_dir(const std::string& name);
