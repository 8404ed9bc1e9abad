/*
 * Builds coloured trace lines that carry the caller's file, line and function, and hands them to
 * glog through emit. Text comes from printf-style calls, from a LogStream that collects insertions
 * and writes in its destructor, or from protobuf messages turned into JSON, which ApiLogGuard does
 * when a scope begins and ends. Verbose lines are dropped unless glog's verbose level admits them;
 * severity lines skip that test. The helpers at the end convert SSRC texts, log the process's
 * flags and libraries, and format the time.
 */
#include "log/KyLog_Utiles.h"

#include <link.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <google/protobuf/message.h>

#include "rpc/json_pb.h"

namespace {

constexpr size_t kBufferSize = 16 * 1024;
constexpr size_t kFormatSize = 16383;
constexpr const char* kEsc = "\x1b[";
constexpr const char* kReset = "\x1b[0m";

void emit(google::LogSeverity severity, const std::string& text) {
    // glog records this line as the source, so the caller's location has to be in the text. The
    // temporary writes the record when the statement ends, and a GLOG_FATAL record then ends the
    // process.
    google::LogMessage(__FILE__, __LINE__, severity).stream() << text;
}

std::string vformat(char* buffer, const char* format, va_list args) {
    int n = vsnprintf(buffer, kFormatSize, format, args);
    if (n < 0) {
        return "";
    }
    // vsnprintf returns the length the full text would have had: a 20000-character message gives n
    // = 20000, but only 16382 characters and the terminator are in the buffer, hence the clamp.
    return std::string(buffer, std::min(static_cast<size_t>(n), kFormatSize - 1));
}

std::string location(const std::string& file, int line, const std::string& function, const char* joint) {
    return file + ":" + std::to_string(line) + joint + function + "() => ";
}

}  // namespace

void KyLog_Utiles::cglog(const std::string& file, const int& line, const std::string& function, LogLevel level,
                         const char* format, ...) {
    // One buffer per thread needs no lock and keeps 16 KiB off the stack; vformat copies the text
    // out before the next call reuses it.
    thread_local char buffer[kBufferSize];
    // The level indexes both tables below, so a value outside 0..3 must be replaced first.
    if (level < INFO || level > FATAL) {
        level = INFO;
    }
    va_list args;
    va_start(args, format);
    std::string text = vformat(buffer, format, args);
    va_end(args);
    static const char* const colours[] = {"32m", "33m", "31m", "31m"};
    static const google::LogSeverity severities[] = {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR,
                                                     google::GLOG_FATAL};
    emit(severities[level],
         std::string(kEsc) + colours[level] + "KYLOG[ " + location(file, line, function, " ]") + text + kReset);
}

void KyLog_Utiles::cvlog(const std::string& file, const int& line, const std::string& function, int level,
                         const char* format, ...) {
    thread_local char buffer[kBufferSize];
    if (level < 0 || level > 3) {
        level = 1;
    }
    va_list args;
    va_start(args, format);
    std::string text = vformat(buffer, format, args);
    va_end(args);
    if (!VLOG_IS_ON(level)) {
        return;
    }
    std::string prefix = "VLOG(" + std::to_string(level) + ")[ ";
    emit(google::GLOG_INFO, std::string(kEsc) + (level == 3 ? "34m" : "36m") + prefix +
                                location(file, line, function, " ]") + text + kReset);
}

void KyLog_Utiles::ky_api_log_pretty(const std::string& file, const int& line, const std::string& function,
                                     const std::string& tag, const google::protobuf::Message& message) {
    // Tested before the conversion, so no JSON is built while verbose level 2 is off.
    if (!VLOG_IS_ON(2)) {
        return;
    }
    rpc::Pb2JsonOptions options;
    options.pretty_json = true;
    options.always_print_primitive_fields = true;
    options.jsonify_empty_array = true;
    std::string json;
    rpc::ProtoMessageToJson(message, &json, options);
    emit(google::GLOG_INFO, std::string(kEsc) + "36m" + "APILOG[ " + location(file, line, function, " ]") + tag +
                                "\n" + kReset + kEsc + "32m" + json + kReset);
}

namespace {

struct StreamLevel {
    const char* colour;
    int verbose;  // verbose level, or -1 for a severity record
    google::LogSeverity severity;
};

// Levels 0 to 5 and unknown ones give verbose lines, 6 to 13 severity records. Level 5 shows from
// verbose level 2 on, and 14 is treated like 3. Levels 11 to 13 are fatal: the process ends when
// such a LogStream is destroyed.
StreamLevel stream_level(int level) {
    switch (level) {
        case 0: case 1: case 2: case 3: return {"36m", level, google::GLOG_INFO};
        case 4: return {"37m", 3, google::GLOG_INFO};
        case 5: return {"36m", 2, google::GLOG_INFO};
        case 6: return {"32m", -1, google::GLOG_INFO};
        case 7: return {"34m", -1, google::GLOG_WARNING};
        case 8: case 9: return {"33m", -1, google::GLOG_WARNING};
        case 10: return {"31m", -1, google::GLOG_ERROR};
        case 11: case 12: case 13: return {"31m", -1, google::GLOG_FATAL};
        default: return {"36m", 3, google::GLOG_INFO};
    }
}

}  // namespace

LogStream::LogStream(const std::string& file, int line, const std::string& function, int level) : _level(level) {
    _text << kEsc << stream_level(level).colour << "KYLOG[ " << location(file, line, function, " ] ");
}

LogStream::~LogStream() {
    _text << kReset;
    StreamLevel how = stream_level(_level);
    if (how.verbose >= 0 && !VLOG_IS_ON(how.verbose)) {
        return;
    }
    emit(how.severity, _text.str());
}

ApiLogGuard::ApiLogGuard(const std::string& file, int line, const std::string& function, const std::string& tag,
                         const google::protobuf::Message* request, const google::protobuf::Message* response)
    : _file(file), _line(line), _function(function), _tag(tag), _response(response) {
    if (request != nullptr) {
        KyLog_Utiles::ky_api_log_pretty(_file, _line, _function, _tag + "[REQ]", *request);
    }
}

ApiLogGuard::~ApiLogGuard() {
    // The response is read only now, through a raw pointer, so it must outlive the guard; if it
    // may be gone sooner, clear_response has to be called first.
    if (_response != nullptr) {
        KyLog_Utiles::ky_api_log_pretty(_file, _line, _function, _tag + "[RES]", *_response);
    }
}

std::string ssrc_hex_to_dec(const std::string& hex) {
    const char* begin = hex.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(begin, &end, 16);
    if (end == begin || errno == ERANGE) {
        return "";
    }
    // The value is cut to 32 bits and padded to ten digits: "0BEBC200" is 200000000 and becomes
    // "0200000000". The padding matters because the first digit tells live from history in the
    // SSRC rules.
    std::string text = std::to_string(static_cast<uint32_t>(value));
    if (text.size() < 10) {
        text.insert(0, 10 - text.size(), '0');
    }
    return text;
}

std::string ssrc_dec_to_hex(const std::string& dec) {
    const char* begin = dec.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(begin, &end, 10);
    if (end == begin) {
        value = 0;
    }
    // Cut to 32 bits, then printed without leading zeros: "0200000000" gives "BEBC200", while
    // "4294967296" leaves 0 and gives an empty text.
    auto low = static_cast<uint32_t>(value);
    if (low == 0) {
        return "";
    }
    char text[16];
    snprintf(text, sizeof(text), "%X", low);
    return text;
}

void showCurrentFlags() {
    std::vector<gflags::CommandLineFlagInfo> flags;
    gflags::GetAllFlags(&flags);
    std::string lines;
    for (const auto& flag : flags) {
        if (!flag.is_default) {
            lines += "-" + flag.name + "=" + flag.current_value + "\n";
        }
    }
    LogStream(__FILE__, __LINE__, "showCurrentFlags", kLogInfo) << "flags非默认参数:\n" << lines;
}

void showLoadedLibraries() {
    std::set<std::string> names;
    // The lambda captures nothing, so it converts to the C callback, and the set travels through
    // the data pointer. Returning 0 continues the walk; the set logs each name once, in sorted
    // order.
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name ? info->dlpi_name : "");
            return 0;
        },
        &names);
    for (const auto& name : names) {
        LOG(INFO) << "Loaded library: " << name;
    }
}

std::string currentTimeString() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char buffer[64];
    strftime(buffer, sizeof(buffer), "%F %T", &local);
    return buffer;
}
