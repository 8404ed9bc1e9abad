#pragma once

#include <string>
#include <vector>

namespace rpc {

// Runs argv[0] (looked up in PATH) with the arguments, no shell, and collects its standard output.
// Returns the exit status, 128 + signal when it was killed, or -1 (errno set) when it could not
// be started.
int read_command_output(std::string* output, const std::vector<std::string>& argv);

}  // namespace rpc
