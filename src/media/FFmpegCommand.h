#pragma once
// The "ffmpeg." settings of the engine configuration and the command lines made from them: a
// template holds exactly three whole "%s" words (the program, the input, the output), each of which
// becomes one argument of its own, so no URL can add, split or reinterpret arguments.

#include <optional>
#include <string>
#include <vector>

namespace ffmpeg_command {

// Keys and their defaults.
extern const char* const kBin;         // "ffmpeg.bin": the ffmpeg found in PATH, else "ffmpeg"
extern const char* const kCmd;         // "ffmpeg.cmd": the stream source's template
extern const char* const kLog;         // "ffmpeg.log": "./ffmpeg/ffmpeg.log"
extern const char* const kSnap;        // "ffmpeg.snap": the snapshot template
extern const char* const kRestartSec;  // "ffmpeg.restart_sec": 0
extern const char* const kDefaultCmd;
extern const char* const kDefaultSnap;

// Puts the five defaults into the engine's configuration store where absent (before the INI loads).
void register_defaults();

// The path rule of a setting: "" is the executable's directory, "./x" is below it, others as given.
std::string absolute_setting_path(const std::string& value);

// The child's log base: "" when "log" is empty, else its absolute path, whose folder is made.
std::string log_base(const std::string& log);

// The argument vector of a template with program, input and output put in its three "%s" words;
// nullopt when the template is not exactly that ("%%" stands for "%", no other conversion).
std::optional<std::vector<std::string>> make_argv(const std::string& templ, const std::string& program,
                                                  const std::string& input, const std::string& output);

// A URL handed to ffmpeg: not empty, no blank or control character, and no leading "-" that ffmpeg
// would read as an option.
bool is_safe_url(const std::string& url);

// The last max_bytes of a file ("" when it cannot be read).
std::string file_tail(const std::string& path, size_t max_bytes);

}  // namespace ffmpeg_command
