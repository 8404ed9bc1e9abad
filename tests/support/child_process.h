#pragma once
// Child processes and shell commands of tests and benchmarks.
#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

// Starts argv[0] (looked up in PATH when it holds no slash) with the environment plus env, standard
// input from /dev/null and standard output and error into files ("" = this process's own; the same
// path twice = one file). Returns the pid, -1 when it cannot start.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& out_path = "",
                    const std::string& err_path = "", const std::vector<std::string>& env = {});
// Sends SIGTERM and waits for the exit.
void stop_process(pid_t pid);

// CPU seconds (user and system) and resident size of a live process so far.
struct ProcessUsage {
    double cpu_seconds = 0;
    long rss_kb = 0;
};
ProcessUsage process_usage(pid_t pid);

// Runs a shell command line; its status as pclose gives it, its standard output in *out when given.
int run_command(const std::string& command, std::string* out = nullptr);
// Standard output of a shell command line.
std::string command_output(const std::string& command);

// A child process with its standard output and error in files of a folder; killed when dropped.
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

}  // namespace test_support
