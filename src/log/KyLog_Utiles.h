#pragma once

#include <sstream>
#include <string>

namespace google::protobuf {
class Message;
}

// Coloured, self-locating trace lines written through glog.
class KyLog_Utiles {
public:
    enum LogLevel { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

    // "KYLOG[ file:line ]function() => text" at the level's severity.
    static void cglog(const std::string& file, const int& line, const std::string& function, LogLevel level,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));
    // "VLOG(n)[ file:line ]function() => text" when verbose level n is on.
    static void cvlog(const std::string& file, const int& line, const std::string& function, int level,
                      const char* format, ...) __attribute__((format(printf, 5, 6)));
    // "APILOG[ file:line ]function() => tag" and the message as JSON, at verbose level 2.
    static void ky_api_log_pretty(const std::string& file, const int& line, const std::string& function,
                                  const std::string& tag, const google::protobuf::Message& message);
};

// Levels of LogStream in use.
constexpr int kLogDebug = 3;
constexpr int kLogInfo = 6;
constexpr int kLogWarn = 8;
constexpr int kLogError = 10;

// One trace line built by insertions and written when the object ends.
class LogStream {
public:
    LogStream(const std::string& file, int line, const std::string& function, int level);
    ~LogStream();

    template <typename V>
    LogStream& operator<<(const V& value) {
        _text << value;
        return *this;
    }
    LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        _text << manipulator;
        return *this;
    }

    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

private:
    int _level;
    std::ostringstream _text;
};

// Traces an RPC handler's request at once and its response when the scope ends.
class ApiLogGuard {
public:
    ApiLogGuard(const std::string& file, int line, const std::string& function, const std::string& tag,
                const google::protobuf::Message* request, const google::protobuf::Message* response);
    ~ApiLogGuard();
    // No response trace once cleared.
    void clear_response() { _response = nullptr; }

    ApiLogGuard(const ApiLogGuard&) = delete;
    ApiLogGuard& operator=(const ApiLogGuard&) = delete;

private:
    std::string _file;
    int _line;
    std::string _function;
    std::string _tag;
    const google::protobuf::Message* _response;
};

// Hexadecimal SSRC text to the 10-digit decimal form; "" when it holds no hexadecimal number.
std::string ssrc_hex_to_dec(const std::string& hex);
// Decimal SSRC text to uppercase hexadecimal; "" for 0 or unreadable text.
std::string ssrc_dec_to_hex(const std::string& dec);
void showCurrentFlags();
void showLoadedLibraries();
std::string currentTimeString();

#define KY_LOG_STREAM(level) LogStream(__FILE__, __LINE__, __FUNCTION__, level)
#define KYLOG_DEBUG KY_LOG_STREAM(kLogDebug)
#define KYLOG_INFO KY_LOG_STREAM(kLogInfo)
#define KYLOG_WARN KY_LOG_STREAM(kLogWarn)
#define KYLOG_ERROR KY_LOG_STREAM(kLogError)

#define KY_CGLOG(level, ...) KyLog_Utiles::cglog(__FILE__, __LINE__, __FUNCTION__, level, __VA_ARGS__)
#define CGLOG_INFO(...) KY_CGLOG(KyLog_Utiles::INFO, __VA_ARGS__)
#define CGLOG_WARN(...) KY_CGLOG(KyLog_Utiles::WARNING, __VA_ARGS__)
#define CGLOG_ERROR(...) KY_CGLOG(KyLog_Utiles::ERROR, __VA_ARGS__)
#define CVLOG(level, ...) KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, level, __VA_ARGS__)

#define KY_API_LOG(tag, message) KyLog_Utiles::ky_api_log_pretty(__FILE__, __LINE__, __FUNCTION__, tag, message)
#define KY_API_LOG_GUARD(name, tag, request, response) \
    ApiLogGuard name(__FILE__, __LINE__, __FUNCTION__, tag, request, response)
