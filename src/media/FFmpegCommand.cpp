/*
 * Turns the "ffmpeg." settings into things a child process can be started with: a program path, an
 * argument vector and a log base. Templates are cut into words before any value is filled in, so a
 * value stays one argument whatever it contains. Callers are expected to check URLs with
 * is_safe_url first and to fall back to a default template when make_argv gives nullopt.
 */
#include "media/FFmpegCommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/utils.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/mini.h"

namespace ffmpeg_command {

const char* const kBin = "ffmpeg.bin";
const char* const kCmd = "ffmpeg.cmd";
const char* const kLog = "ffmpeg.log";
const char* const kSnap = "ffmpeg.snap";
const char* const kRestartSec = "ffmpeg.restart_sec";
const char* const kDefaultCmd = "%s -re -i %s -c:a aac -strict -2 -ar 44100 -ab 48k -c:v libx264 -f flv %s";
const char* const kDefaultSnap = "%s -i %s -y -f mjpeg -t 0.001 %s";

namespace {

// One word of a template with "%%" made "%"; false when it holds another conversion.
bool literal_word(const std::string& word, std::string* out) {
    out->clear();
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out->push_back(word[i]);
        } else if (i + 1 < word.size() && word[i + 1] == '%') {
            out->push_back('%');
            // Skips the second "%" of the pair: "50%%" becomes "50%", while "%d" or a lone "%" at
            // the end is rejected.
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

void register_defaults() {
    auto& ini = toolkit::mINI::Instance();
    // The PATH is searched only when no value is set yet.
    if (!ini.contains(kBin)) {
        const std::string found = find_in_path("ffmpeg");
        ini.setDefault(kBin, found.empty() ? "ffmpeg" : found);
    }
    ini.setDefault(kCmd, kDefaultCmd);
    ini.setDefault(kLog, "./ffmpeg/ffmpeg.log");
    ini.setDefault(kSnap, kDefaultSnap);
    ini.setDefault(kRestartSec, 0);
}

std::string absolute_setting_path(const std::string& value) { return toolkit::File::absolutePath("", value); }

std::string log_base(const std::string& log) {
    if (log.empty()) {
        return "";
    }
    const std::string base = absolute_setting_path(log);
    const size_t slash = base.rfind('/');
    // For "/ffmpeg.log" the slash is at 0: the folder is the root, and there is nothing to create.
    if (slash != std::string::npos && slash > 0) {
        toolkit::File::create_path(base.substr(0, slash));
    }
    return base;
}

std::optional<std::vector<std::string>> make_argv(const std::string& templ, const std::string& program,
                                                  const std::string& input, const std::string& output) {
    const std::string* fill[] = {&program, &input, &output};
    std::vector<std::string> argv;
    size_t filled = 0;
    std::string literal;
    for (const auto& word : split_string(templ, " ")) {
        // Two blanks in a row give an empty word, which would otherwise reach ffmpeg as an empty
        // argument.
        if (word.empty()) {
            continue;
        }
        if (word == "%s") {
            if (filled == 3) {
                return std::nullopt;
            }
            // Filled strictly in order: program, input, output. The value is not scanned again, so
            // a "%" inside a URL stays as it is.
            argv.push_back(*fill[filled++]);
        } else if (literal_word(word, &literal)) {
            argv.push_back(literal);
        } else {
            return std::nullopt;
        }
    }
    if (filled != 3) {
        return std::nullopt;
    }
    return argv;
}

bool is_safe_url(const std::string& url) {
    if (url.empty() || url.front() == '-') {
        return false;
    }
    // unsigned char matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

std::string file_tail(const std::string& path, size_t max_bytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return "";
    }
    // The file was opened at its end, so the position is its size. With 10000 bytes and a limit of
    // 4096, reading starts at 5904.
    const auto size = static_cast<size_t>(in.tellg());
    const size_t start = size > max_bytes ? size - max_bytes : 0;
    in.seekg(static_cast<std::streamoff>(start));
    std::string text(size - start, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Keeps only what was really read, in case the file shrank after its size was taken.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace ffmpeg_command
