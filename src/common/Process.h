#pragma once

#include <string>
#include <vector>

// One external program run as a child process, its output sent to a log file.
class Process {
public:
    Process();
    ~Process();

    // Starts command (split at blanks, program path not searched in PATH) with its standard output
    // and error appended to "<log_file>.<pid>", or /dev/null when log_file is empty. Stops the
    // previous child first. Throws std::runtime_error when the child cannot be created.
    void run(const std::string& command, const std::string& log_file);
    // Starts argv[0] (not searched in PATH) with argv[1..] as its arguments, each passed as it is:
    // no shell and no splitting. Otherwise as above; an empty argv throws std::runtime_error too.
    void run(const std::vector<std::string>& argv, const std::string& log_file);
    // True while the child runs (only possible with block false); otherwise stores the exit code
    // and forgets the reaped child, so that a later kill cannot signal a recycled pid.
    bool wait(bool block);
    // Exit status of the ended child; 128 + signal number when a signal ended it.
    int exit_code() const;
    // The running child's process id, -1 when there is none.
    int pid() const { return _pid; }
    // SIGTERM (SIGKILL with force); without force a SIGKILL follows after max_delay_ms if needed.
    void kill(int max_delay_ms, bool force);

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

private:
    void start(std::vector<std::string> argv, const std::string& command, const std::string& log_file);

    int _exit_code = 0;
    int _pid = -1;
    void* _handle = nullptr;
    void* _stack = nullptr;
};

// True while the child runs; stores the exit code (see Process::exit_code) when waitpid succeeded.
bool s_wait(int pid, void* handle, int* exit_code, bool block);
void s_kill(int pid, void* handle, int max_delay_ms, bool force);
