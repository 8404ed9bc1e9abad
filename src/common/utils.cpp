/*
 * Gathers general helpers: checks on ids, names and paths, time and text formatting, byte and hex
 * conversion, and small file and command tasks. resolved_under and root_exposes compare paths made
 * by resolve_record_root, so symbolic links and ".." are settled before prefixes are compared. The
 * hex encoders share bytes_to_hex, and the bounded integer readers return 0 where too few bytes
 * remain, which a caller cannot tell from a stored 0. random_digits and random_alnum draw on rand,
 * so srand_once has to run earlier for sequences that differ between runs.
 */
#include "common/utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>

#include <glog/logging.h>

#include "rpc/base/command.h"
#include "toolkit/Util/File.h"

namespace {

constexpr size_t kFormatBufferSize = 16 * 1024;
// Passed to vsnprintf as the size, so str_format yields at most 16382 characters plus the
// terminator.
constexpr size_t kFormatLimit = 16383;

}  // namespace

bool is_gb_id(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    static const std::regex pattern("^\\d{20}$");
    return std::regex_match(text, pattern);
}

bool is_alnum_id(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

bool is_stream_name(const std::string& text) {
    return !text.empty() && text.find("..") == std::string::npos &&
           std::none_of(text.begin(), text.end(), [](char c) {
               // Without the cast a signed char would make UTF-8 bytes negative and thus below
               // 0x20; as it is, they pass.
               const auto u = static_cast<unsigned char>(c);
               return c == '/' || c == ' ' || u < 0x20 || u == 0x7f;
           });
}

bool parse_ssrc32(const std::string& text, uint32_t* value) {
    if (text.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so v never exceeds UINT32_MAX before the next multiplication
        // and the 64-bit value cannot wrap. "4294967295" passes and "4294967296" fails, leaving
        // *value untouched.
        if (v > UINT32_MAX) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// Whole segments are compared, so "a/../b" fails while "a/..b" passes. An empty path has no
// segments and passes.
bool is_contained_path(const std::string& path) {
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
        return false;
    }
    for (const std::string& segment : split_string(path, "/")) {
        if (segment == "." || segment == "..") {
            return false;
        }
    }
    return true;
}

// Gives an absolute path with symbolic links resolved as far as the path exists, or "" on error.
// The rest need not exist yet; it is only normalised as text. Trailing slashes go, so that "/a/b/"
// and "/a/b" compare equal, but "/" itself stays.
std::string resolve_record_root(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = fs::absolute(toolkit::File::absolutePath("", root), ec);
    if (!ec) {
        path = fs::weakly_canonical(path, ec).lexically_normal();
    }
    if (ec) {
        return "";
    }
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Returns the resolved form of path if it lies in root, else "". Unresolvable input also gives "",
// so a caller treating "" as refusal refuses it too. With strictly_below, root itself is refused.
std::string resolved_under(const std::string& path, const std::string& root, bool strictly_below) {
    if (path.empty() || root.empty()) {
        return "";
    }
    const std::string base = resolve_record_root(root);
    const std::string inside = resolve_record_root(path);
    if (base.empty() || inside.empty()) {
        return "";
    }
    if (inside == base) {
        return strictly_below ? "" : inside;
    }
    // "/a/bc" is not below "/a/b"
    return starts_with(inside, base == "/" ? base : base + "/") ? inside : "";
}

// Errs the other way from resolved_under: there a failed resolution yields "", which here would
// read as not exposed, so both results are tested first.
bool root_exposes(const std::string& root, const std::string& folder) {
    // what cannot be resolved counts as exposed
    const std::string inside = resolve_record_root(folder);
    const std::string base = resolve_record_root(root);
    return inside.empty() || base.empty() || !resolved_under(inside, base).empty();
}

// Accepts 0 to 86400 seconds, both ends included; *seconds is set only on success.
bool parse_segment_duration(const char* text, double* seconds) {
    constexpr double kLongest = 24 * 3600;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || !(value >= 0 && value <= kLongest)) {  // NaN fails both comparisons
        return false;
    }
    *seconds = value;
    return true;
}

// Accepts - or / between the parts. On a parse failure _tm and _time stay zero. Ranges are not
// checked: mktime carries the excess, so "2024-13-01" becomes 1 January 2025.
ParsedDate::ParsedDate(const std::string& text) : _tm{}, _time(0) {
    int year = 0, month = 0, day = 0;
    if (sscanf(text.c_str(), "%d%*[-/]%d%*[-/]%d", &year, &month, &day) < 3) {
        return;
    }
    _tm.tm_year = year - 1900;
    _tm.tm_mon = month - 1;
    _tm.tm_mday = day;
    _tm.tm_isdst = -1;
    _time = mktime(&_tm);
}

ParsedDateTime::ParsedDateTime(const std::string& text) : _tm{}, _time(0) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (sscanf(text.c_str(), "%d%*[-/]%d%*[-/]%d%*[ T]%d:%d:%d", &year, &month, &day, &hour, &minute,
               &second) < 6) {
        return;
    }
    // each field in its range: mktime would carry month 13 or hour 25 into the next year or day
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59) {
        return;
    }
    _tm.tm_year = year - 1900;
    _tm.tm_mon = month - 1;
    _tm.tm_mday = day;
    _tm.tm_hour = hour;
    _tm.tm_min = minute;
    _tm.tm_sec = second;
    _tm.tm_isdst = -1;  // local time as the archive's names are: summer time when it applies
    // mktime rewrites _tm, so the requested day is kept for comparison: 2023-02-29 comes back as 1
    // March, day 1 against 29, and is rejected.
    const struct tm asked = _tm;
    _time = mktime(&_tm);
    // 29 February of a common year moves to March
    _valid = _time != -1 && _tm.tm_mday == asked.tm_mday;
    if (!_valid) {
        _time = 0;
    }
}

FormattedTime::FormattedTime(time_t t, char separator) {
    struct tm local {};
    localtime_r(&t, &local);
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    date = buffer;
    snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    time = buffer;
    snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d%c%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, separator, local.tm_hour, local.tm_min, local.tm_sec);
    _datetime = buffer;
}

// An exit status keeps only its low 8 bits, so 256 would look like success; such codes become 255,
// while 0 and 3 pass unchanged.
int process_exit_status(int code) { return code != 0 && code % 256 == 0 ? 255 : code; }

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// and "" stands for both no output and a failed popen.
std::string exec_command_output(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string output;
    char buffer[1024];
    while (fgets(buffer, 1023, pipe) != nullptr) {
        output += buffer;
    }
    pclose(pipe);
    return output;
}

// uname ends its output with a newline, trimmed here; a failure, or nothing left after trimming,
// gives "-".
std::string read_architecture() {
    std::string output;
    if (rpc::read_command_output(&output, {"uname", "-m"}, {.timeout_ms = 5000}) != 0) {
        return "-";
    }
    while (!output.empty() && isspace(static_cast<unsigned char>(output.back()))) {
        output.pop_back();
    }
    return output.empty() ? "-" : output;
}

int directory_disk_usage(const std::string& dir, long& size_mb, long& used_mb) {
    std::string output;
    // The "--" ends the options, so a dir starting with a dash is still taken as a path.
    int status = rpc::read_command_output(&output, {"df", "-BM", "--output=size,used", "--", dir});
    if (status != 0) {
        LOG(ERROR) << "run command fail, cmd: df -BM --output='size,used' " << dir << ", msg: " << strerror(errno);
        return status;
    }
    auto line_end = output.find('\n');
    // Skips the header line, then reads two sizes: " 1000M 400M" gives 1000 and 400. The M comes
    // from -BM.
    if (line_end == std::string::npos ||
        sscanf(output.c_str() + line_end + 1, "%ldM %ldM%%", &size_mb, &used_mb) < 2) {
        LOG(ERROR) << "deal command result fail, "
                   << (line_end == std::string::npos ? output : output.substr(line_end + 1));
        return -1;
    }
    return 0;
}

// Returns true when the directory is gone afterwards, including when it did not exist. With
// allow_hidden, dot files inside are deleted as well; a subdirectory or a visible entry keeps
// everything in place.
bool remove_empty_directory(const std::string& path, bool allow_hidden) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    if (!S_ISDIR(st.st_mode)) {
        return false;
    }
    if (rmdir(path.c_str()) == 0) {
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    std::vector<std::string> names;
    bool removable = true;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat entry_st {};
        std::string full = path + "/" + name;
        // lstat does not follow links, so a dot-named link to a directory counts as a file and
        // only the link is deleted.
        if (lstat(full.c_str(), &entry_st) == 0 && S_ISDIR(entry_st.st_mode)) {
            removable = false;
        }
        if (name[0] != '.' || !allow_hidden) {
            removable = false;
        }
        if (!removable) {
            break;
        }
        names.push_back(full);
    }
    closedir(dir);
    // The whole listing is checked before the first unlink, so that a refusal deletes nothing; a
    // failing unlink can still leave some files already removed.
    if (!removable) {
        return false;
    }
    for (const auto& full : names) {
        if (unlink(full.c_str()) != 0) {
            return false;
        }
    }
    return rmdir(path.c_str()) == 0;
}

std::string remove_char(const std::string& text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch != c) {
            out.push_back(ch);
        }
    }
    return out;
}

std::vector<std::string> split_string(std::string text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    if (delimiter.empty()) {
        pieces.push_back(std::move(text));
        return pieces;
    }
    // The added delimiter closes the last piece: "a,b," split at "," is scanned as "a,b,," and
    // gives "a", "b" and "". Empty text returned earlier with no pieces.
    text += delimiter;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t found = text.find(delimiter, pos);
        pieces.push_back(text.substr(pos, found - pos));
        pos = found + delimiter.size();
    }
    return pieces;
}

std::string find_in_path(const std::string& name) {
    const char* path = getenv("PATH");
    for (const auto& dir : split_string(path != nullptr ? path : "", ":")) {
        if (dir.empty()) {
            continue;
        }
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        // Directories can carry the execute bit too, so the regular-file test is needed besides
        // access.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string str_format(const char* format, ...) {
    thread_local char buffer[kFormatBufferSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, kFormatLimit, format, args);
    va_end(args);
    if (n < 0) {
        return "";
    }
    // n is the length the full text would have had; after truncation only 16382 characters are in
    // the buffer, so a larger n must be capped.
    return std::string(buffer, std::min(static_cast<size_t>(n), kFormatLimit - 1));
}

std::string str_format_exact(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // second pass.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

namespace {

// Encodes count bytes from start, two digits each, high half first; count 0 means up to the end. A
// range running past the end is clipped, and a start beyond it gives "".
std::string bytes_to_hex(const std::string& data, size_t start, size_t count, const char* digits) {
    std::string out;
    if (start >= data.size()) {
        return out;
    }
    size_t end = count == 0 ? data.size() : std::min(data.size(), start + count);
    out.reserve((end - start) * 2);
    for (size_t i = start; i < end; ++i) {
        auto byte = static_cast<uint8_t>(data[i]);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string bytes_to_hex_upper(const std::string& data, size_t start, size_t count) {
    return bytes_to_hex(data, start, count, "0123456789ABCDEF");
}

std::string bytes_to_hex_lower(const std::string& data, size_t start, size_t count) {
    return bytes_to_hex(data, start, count, "0123456789abcdef");
}

std::string hex_head(const std::string& data) { return bytes_to_hex_lower(data, 0, 80); }

std::string hex_from(const std::string& data, size_t start) { return bytes_to_hex_lower(data, start, 80); }

std::string to_hex(const std::string& data) { return bytes_to_hex_lower(data, 0, 0); }

// Any non-hex character makes the whole result "". With an odd length the last digit becomes a
// byte of its own: "abc" gives 0xab and 0x0c.
std::string hex_to_bytes(const std::string& hex) {
    std::string out;
    for (char c : hex) {
        if (hex_value(c) < 0) {
            return "";
        }
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i + 1 < hex.size()) {
            out.push_back(static_cast<char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
        } else {
            out.push_back(static_cast<char>(hex_value(hex[i])));
        }
    }
    return out;
}

void print_bytes(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size && i < 20; ++i) {
        printf("%d,%02x\n", static_cast<int>(i), data[i]);
    }
}

uint16_t read_be16(const std::string& data, size_t index) {
    // Sizes are unsigned: index is tested first, so the subtraction cannot wrap.
    if (index >= data.size() || data.size() - index < 2) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<uint8_t>(data[index]) << 8 | static_cast<uint8_t>(data[index + 1]));
}

uint16_t read_le16(const std::string& data, size_t index) {
    if (index >= data.size() || data.size() - index < 2) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<uint8_t>(data[index + 1]) << 8 | static_cast<uint8_t>(data[index]));
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim_token(std::string text, const std::string& token) {
    // Every text starts with "", and erasing nothing would loop forever.
    if (token.empty()) {
        return text;
    }
    while (starts_with(text, token)) {
        text.erase(0, token.size());
    }
    while (ends_with(text, token)) {
        text.erase(text.size() - token.size());
    }
    return text;
}

std::string be16_bytes(uint16_t value) {
    char bytes[2] = {static_cast<char>(value >> 8), static_cast<char>(value)};
    return std::string(bytes, 2);
}

std::string be32_bytes(uint32_t value) {
    char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                     static_cast<char>(value)};
    return std::string(bytes, 4);
}

// Writes the high byte first, so 0x1234 is stored as 12 34; the caller must provide two bytes, as
// only null is checked.
int put_be16(uint8_t* buffer, uint16_t value) {
    if (buffer == nullptr) {
        return -1;
    }
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
    return 0;
}

int put_be32(uint8_t* buffer, uint32_t value) {
    if (buffer == nullptr) {
        return -1;
    }
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
    return 0;
}

uint16_t get_be16(const uint8_t* buffer, size_t size, size_t offset) {
    if (buffer == nullptr || offset >= size || size - offset < 2) {
        return 0;
    }
    return static_cast<uint16_t>(buffer[offset] << 8 | buffer[offset + 1]);
}

uint32_t get_be32(const uint8_t* buffer, size_t size, size_t offset) {
    if (buffer == nullptr || offset >= size || size - offset < 4) {
        return 0;
    }
    // The casts come before the shifts: a byte of 0x80 or more promoted to int and shifted by 24
    // would overflow.
    return static_cast<uint32_t>(buffer[offset]) << 24 | static_cast<uint32_t>(buffer[offset + 1]) << 16 |
           static_cast<uint32_t>(buffer[offset + 2]) << 8 | buffer[offset + 3];
}

uint16_t text_be16(const std::string& text, size_t offset) {
    return get_be16(reinterpret_cast<const uint8_t*>(text.data()), text.size(), offset);
}

uint32_t text_be32(const std::string& text, size_t offset) {
    return get_be32(reinterpret_cast<const uint8_t*>(text.data()), text.size(), offset);
}

// Seeds rand at most once per process, even with concurrent callers.
void srand_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        srand(static_cast<unsigned>(ts.tv_nsec));
    });
}

std::string random_digits(int count) {
    if (count <= 0) {
        count = 8;
    }
    std::string out;
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<char>('0' + rand() % 10));
    }
    return out;
}

std::string random_alnum(int count) {
    static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (count <= 0) {
        count = 8;
    }
    std::string out;
    for (int i = 0; i < count; ++i) {
        // 10 digits and 26 letters in each case make 62; the modulus keeps the index off the
        // terminator.
        out.push_back(kChars[rand() % 62]);
    }
    return out;
}

std::string to_upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string to_lower(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool iequals(const std::string& a, const std::string& b) { return to_lower(a) == to_lower(b); }

// Pads but never cuts: zero_pad(4, "7") gives "0007", and "12345" stays as it is.
std::string left_pad(size_t width, const std::string& text, char fill) {
    if (text.size() >= width) {
        return text;
    }
    return std::string(width - text.size(), fill) + text;
}

std::string zero_pad(size_t width, const std::string& text) { return left_pad(width, text, '0'); }

int64_t time_s_from_now(int64_t offset_s) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + offset_s;
}

// The offset is in seconds although the result is in milliseconds.
int64_t time_ms_from_now(int64_t offset_s) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return (tv.tv_sec + offset_s) * 1000 + tv.tv_usec / 1000;
}

int64_t time_us_from_now(int64_t offset_s) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return (tv.tv_sec + offset_s) * 1000000 + tv.tv_usec;
}

// Formats local time with strftime after replacing each "%s" by the three-digit millisecond part:
// 1500 ms with "%S.%s" gives "01.500". The replacement has to come first, as strftime would
// otherwise interpret "%s" itself.
std::string format_time_ms(const std::string& pattern, int64_t ms) {
    char millis[8];
    snprintf(millis, sizeof(millis), "%03d", static_cast<int>(ms % 1000));
    std::string fmt = pattern;
    for (size_t pos = fmt.find("%s"); pos != std::string::npos; pos = fmt.find("%s", pos + 3)) {
        fmt.replace(pos, 2, millis);
    }
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char buffer[80];
    size_t n = strftime(buffer, sizeof(buffer), fmt.c_str(), &local);
    // strftime returns 0 when the text does not fit in 80 bytes, so an oversized result becomes
    // "".
    return std::string(buffer, n);
}

std::string format_time_s(const std::string& pattern, int64_t seconds) { return format_time_ms(pattern, seconds * 1000); }

std::string format_now(const std::string& pattern) { return format_time_ms(pattern, time_ms_from_now(0)); }

std::string now_text() { return format_now("%F %T"); }

// Starts from the current local time and overwrites what the text supplies: "08:30:00" keeps
// today's date, and a date alone keeps the present time of day. Parts out of range are likewise
// left at the current value.
time_t parse_local_time(const std::string& text) {
    time_t now = ::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    static const std::regex date_pattern("(\\d{4})-(\\d{1,2})-(\\d{1,2})");
    static const std::regex time_pattern("(\\d{1,2}):(\\d{1,2}):(\\d{1,2})");
    std::smatch m;
    if (std::regex_search(text, m, date_pattern)) {
        int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
        if (year >= 1900) local.tm_year = year - 1900;
        if (month >= 1 && month <= 12) local.tm_mon = month - 1;
        if (day >= 1 && day <= 31) local.tm_mday = day;
    }
    if (std::regex_search(text, m, time_pattern)) {
        int hour = std::stoi(m[1]), minute = std::stoi(m[2]), second = std::stoi(m[3]);
        if (hour >= 0 && hour <= 23) local.tm_hour = hour;
        if (minute >= 0 && minute <= 59) local.tm_min = minute;
        if (second >= 0 && second <= 59) local.tm_sec = second;
    }
    return mktime(&local);
}
