#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <thread>

namespace toolkit {

enum LogLevel { LTrace = 0, LDebug = 1, LInfo = 2, LWarn = 3, LError = 4 };

// One log record.
class LogContext : public std::ostringstream {
public:
    using Ptr = std::shared_ptr<LogContext>;
    LogContext(LogLevel level, const char *file, const char *function, int line, const char *flag);

    // The record's text (built once, after the record is complete).
    const std::string &str();

    LogLevel _level;
    int _line;
    int _repeat = 1; // > 1 when consecutive duplicates were collapsed into this record
    std::string _file;
    std::string _function;
    std::string _thread_name;
    std::string _flag;
    struct timeval _tv;

private:
    bool _got_content = false;
    std::string _content;
};

class Logger;

// Destination of log records; write() is called on the writer's thread (the "async log" thread
// with AsyncLogWriter), never concurrently for one channel.
class LogChannel {
public:
    using Ptr = std::shared_ptr<LogChannel>;
    LogChannel(const std::string &name, LogLevel level = LTrace);
    virtual ~LogChannel() = default;

    virtual void write(const Logger &logger, const LogContext::Ptr &ctx) = 0;
    const std::string &name() const { return _name; }
    LogLevel level() const { return _level; }
    void setLevel(LogLevel level) { _level = level; }

protected:
    // Default line: time, level, [flag or logger name] [thread] file:line function | text,
    // then the repeat note when the record stands for several.
    virtual void format(const Logger &logger, std::ostream &ost, const LogContext::Ptr &ctx);

private:
    std::string _name;
    LogLevel _level;
};

// Standard error channel.
class ConsoleChannel : public LogChannel {
public:
    ConsoleChannel(const std::string &name = "ConsoleChannel", LogLevel level = LTrace);
    void write(const Logger &logger, const LogContext::Ptr &ctx) override;
};

// Hands records to the channels, possibly on another thread.
class LogWriter {
public:
    using Ptr = std::shared_ptr<LogWriter>;
    virtual ~LogWriter() = default;
    virtual void write(const LogContext::Ptr &ctx, Logger &logger) = 0;
    // Returns once every record written before has reached the channels.
    virtual void flush() {}
};

// Delivers records on its own thread, named "async log". Consecutive duplicates (same level, place
// and text) are collapsed into one record whose repeat count says how many there were; such a run
// is written once the next different record arrives, after a short pause, or when it grows old.
class AsyncLogWriter : public LogWriter {
public:
    AsyncLogWriter();
    ~AsyncLogWriter() override;
    void write(const LogContext::Ptr &ctx, Logger &logger) override;
    void flush() override;

private:
    void run();

    std::mutex _mtx;
    std::condition_variable _cond;
    std::condition_variable _flushed;
    std::deque<std::pair<LogContext::Ptr, Logger *>> _queue;
    uint64_t _pushed = 0;
    uint64_t _done = 0;
    int _flush_waiters = 0;
    bool _exit = false;
    std::thread _thread;
};

// The process logger: channels by name and one optional writer (records go straight to the
// channels on the logging thread without one).
class Logger {
public:
    static Logger &Instance();
    explicit Logger(const std::string &name);
    ~Logger();

    void add(const LogChannel::Ptr &channel);
    void del(const std::string &name);
    LogChannel::Ptr get(const std::string &name);
    void setWriter(const LogWriter::Ptr &writer);
    void write(const LogContext::Ptr &ctx);
    // Waits until the writer has delivered everything logged before.
    void flush();
    const std::string &getName() const { return _name; }

    // Called by writers: delivers one record to every channel whose level admits it.
    void writeChannels(const LogContext::Ptr &ctx);

private:
    std::string _name;
    std::mutex _mtx;
    std::map<std::string, LogChannel::Ptr> _channels;
    LogWriter::Ptr _writer;
};

// Builds one record with <<; it is logged when the capture is destroyed.
class LogContextCapture {
public:
    LogContextCapture(Logger &logger, LogLevel level, const char *file, const char *function, int line,
                      const char *flag = "");
    LogContextCapture(const LogContextCapture &that);
    ~LogContextCapture();

    template <typename T>
    LogContextCapture &operator<<(T &&data) {
        if (_ctx) {
            *_ctx << std::forward<T>(data);
        }
        return *this;
    }
    LogContextCapture &operator<<(std::ostream &(*f)(std::ostream &));

private:
    LogContext::Ptr _ctx;
    Logger &_logger;
};

#define WriteL(level) ::toolkit::LogContextCapture(::toolkit::Logger::Instance(), level, __FILE__, __FUNCTION__, __LINE__)
#define TraceL WriteL(::toolkit::LTrace)
#define DebugL WriteL(::toolkit::LDebug)
#define InfoL WriteL(::toolkit::LInfo)
#define WarnL WriteL(::toolkit::LWarn)
#define ErrorL WriteL(::toolkit::LError)

} // namespace toolkit
