#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rpc {

struct CommandOptions {
    // Standard error is collected with standard output; otherwise it stays the caller's.
    bool merge_stderr = false;
    // The command is killed (SIGKILL) once it has run this long; <= 0 waits for ever.
    int64_t timeout_ms = 0;
};

// Runs argv[0] (looked up in PATH) with the arguments, no shell, standard input from /dev/null, and
// collects its standard output. Returns the exit status, 128 + signal when it was killed, or -1
// (errno set) when it could not be started or was killed at the time limit (errno ETIMEDOUT).
int read_command_output(std::string* output, const std::vector<std::string>& argv,
                        const CommandOptions& options = CommandOptions());

}  // namespace rpc
