/*
 * Carries log records from the statement that builds them to the output channels. A capture object
 * collects the text and submits the record when it is destroyed; the logger passes it to its
 * writer, or straight to the channels when it has none. The asynchronous writer queues records,
 * merges runs of equal ones on its own thread and calls back into the logger to output them. Its
 * queue holds plain Logger pointers, so a logger must outlive its queued records.
 */
#include "toolkit/Util/logger.h"
#include <cstring>
#include <iostream>
#include <sys/time.h>
#include <unistd.h>
#include "toolkit/Util/TimeTicker.h"
#include "toolkit/Util/util.h"

namespace toolkit {

namespace {

const char *kLevelNames[] = {"T", "D", "I", "W", "E"};

// Two records that collapse into one: same level, place and text.
bool sameRecord(const LogContext::Ptr &a, const LogContext::Ptr &b) {
    // Time and thread are not compared, so equal records from two threads merge and the first
    // one's time and thread are printed. The text comes last, as the costliest comparison.
    return a->_level == b->_level && a->_line == b->_line && a->_file == b->_file && a->_function == b->_function &&
           a->_flag == b->_flag && a->str() == b->str();
}

} // namespace

LogContext::LogContext(LogLevel level, const char *file, const char *function, int line, const char *flag)
    : _level(level), _line(line), _file(file ? file : ""), _function(function ? function : ""),
      _thread_name(getThreadName()), _flag(flag ? flag : "") {
    gettimeofday(&_tv, nullptr);
}

const std::string &LogContext::str() {
    // The text is frozen at the first call; anything streamed in afterwards does not appear.
    if (!_got_content) {
        _content = std::ostringstream::str();
        _got_content = true;
    }
    return _content;
}

LogChannel::LogChannel(const std::string &name, LogLevel level) : _name(name), _level(level) {}

void LogChannel::format(const Logger &logger, std::ostream &ost, const LogContext::Ptr &ctx) {
    struct tm tm;
    time_t sec = ctx->_tv.tv_sec;
    localtime_r(&sec, &tm);
    char time_buf[64];
    snprintf(time_buf, sizeof(time_buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ctx->_tv.tv_usec / 1000));
    int level = ctx->_level;
    ost << time_buf << " " << (level >= 0 && level <= 4 ? kLevelNames[level] : "?") << " ["
        << (ctx->_flag.empty() ? logger.getName() : ctx->_flag) << "] [" << getpid() << "-" << ctx->_thread_name
        << "] " << ctx->_file << ":" << ctx->_line << " " << ctx->_function << " | " << ctx->str();
    if (ctx->_repeat > 1) {
        ost << "\r\n    Last message repeated " << ctx->_repeat << " times";
    }
    ost << std::endl;
}

ConsoleChannel::ConsoleChannel(const std::string &name, LogLevel level) : LogChannel(name, level) {}

void ConsoleChannel::write(const Logger &logger, const LogContext::Ptr &ctx) {
    format(logger, std::cerr, ctx);
}

AsyncLogWriter::AsyncLogWriter() {
    // Started in the body, once the members that run() uses have been constructed.
    _thread = std::thread([this]() { run(); });
}

AsyncLogWriter::~AsyncLogWriter() {
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // Set under the mutex so that the thread cannot miss it between testing its condition and
        // going to sleep.
        _exit = true;
    }
    _cond.notify_all();
    _thread.join();
}

void AsyncLogWriter::write(const LogContext::Ptr &ctx, Logger &logger) {
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _queue.emplace_back(ctx, &logger);
        ++_pushed;
    }
    _cond.notify_one();
}

// Waits for the records pushed so far, not later ones: with 12 pushed and 9 done it returns once
// _done reaches 12. Raising _flush_waiters makes run() write a held record without its usual
// pause. A channel must not call this from the writer's thread, which would then wait for itself.
void AsyncLogWriter::flush() {
    std::unique_lock<std::mutex> lck(_mtx);
    auto target = _pushed;
    ++_flush_waiters;
    _cond.notify_one();
    _flushed.wait(lck, [&]() { return _done >= target; });
    --_flush_waiters;
}

void AsyncLogWriter::run() {
    setThreadName("async log");
    // The run of duplicates waiting to be written.
    LogContext::Ptr pending;
    Logger *pending_logger = nullptr;
    uint64_t pending_since = 0;
    uint64_t pending_count = 0; // records it stands for
    constexpr uint64_t kPauseMs = 50;
    // Age counts from the first record of a run and is tested when the next one arrives. With
    // equal records every 10 ms, those at 0 to 990 ms merge and the one at 1000 ms starts a new
    // run.
    constexpr uint64_t kMaxAgeMs = 1000;

    // Called without the lock held.
    auto writePending = [&]() {
        if (pending) {
            // Output comes before _done is raised, so flush() cannot return early. A record with
            // four merged duplicates adds 5.
            pending_logger->writeChannels(pending);
            pending.reset();
        }
        std::lock_guard<std::mutex> lck(_mtx);
        _done += pending_count;
        pending_count = 0;
        _flushed.notify_all();
    };

    std::unique_lock<std::mutex> lck(_mtx);
    while (true) {
        if (_queue.empty()) {
            if (pending) {
                // A held record is written after 50 ms without new ones, or at once for an exit or
                // a flush. If records arrive first, the loop takes them, since they may extend the
                // run.
                bool now = _exit || _flush_waiters > 0 ||
                           !_cond.wait_for(lck, std::chrono::milliseconds(kPauseMs),
                                           [&]() { return !_queue.empty() || _exit || _flush_waiters > 0; });
                if (now) {
                    lck.unlock();
                    writePending();
                    lck.lock();
                }
                continue;
            }
            // Tested only with the queue empty and nothing held, so records queued before the exit
            // request are still written.
            if (_exit) {
                break;
            }
            _cond.wait(lck, [&]() { return !_queue.empty() || _exit; });
            continue;
        }
        auto batch = std::move(_queue);
        // A moved-from container has unspecified contents, so it is emptied explicitly.
        _queue.clear();
        lck.unlock();
        for (auto &pr : batch) {
            auto &ctx = pr.first;
            uint64_t now = getCurrentMillisecond();
            if (pending && pending_logger == pr.second && now - pending_since < kMaxAgeMs && sameRecord(pending, ctx)) {
                ++pending->_repeat;
                ++pending_count;
                continue;
            }
            writePending();
            pending = ctx;
            pending_logger = pr.second;
            pending_since = now;
            pending_count = 1;
        }
        lck.lock();
    }
}

Logger &Logger::Instance() {
    static Logger instance(exeName());
    return instance;
}

Logger::Logger(const std::string &name) : _name(name) {}

Logger::~Logger() {
    LogWriter::Ptr writer;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // Only the move happens under the lock. The writer's thread needs _mtx in writeChannels,
        // so joining it while holding the mutex would deadlock.
        writer = std::move(_writer);
    }
    // The writer's thread ends here, after delivering what it holds.
    writer.reset();
}

void Logger::add(const LogChannel::Ptr &channel) {
    std::lock_guard<std::mutex> lck(_mtx);
    _channels[channel->name()] = channel;
}

void Logger::del(const std::string &name) {
    std::lock_guard<std::mutex> lck(_mtx);
    _channels.erase(name);
}

LogChannel::Ptr Logger::get(const std::string &name) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _channels.find(name);
    return it == _channels.end() ? nullptr : it->second;
}

void Logger::setWriter(const LogWriter::Ptr &writer) {
    LogWriter::Ptr old;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        old = std::move(_writer);
        _writer = writer;
    }
    // Flushed outside the lock, because delivering the old writer's records takes _mtx again. A
    // null writer switches to direct output.
    if (old) {
        old->flush();
    }
}

void Logger::write(const LogContext::Ptr &ctx) {
    LogWriter::Ptr writer;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // The local copy keeps the writer alive through the call even if setWriter replaces it
        // meanwhile.
        writer = _writer;
    }
    if (writer) {
        writer->write(ctx, *this);
    } else {
        writeChannels(ctx);
    }
}

void Logger::flush() {
    LogWriter::Ptr writer;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        writer = _writer;
    }
    if (writer) {
        writer->flush();
    }
}

void Logger::writeChannels(const LogContext::Ptr &ctx) {
    // Matching channels are copied so that slow output does not hold the lock; one removed
    // meanwhile may still receive this record.
    std::vector<LogChannel::Ptr> channels;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &pr : _channels) {
            if (ctx->_level >= pr.second->level()) {
                channels.push_back(pr.second);
            }
        }
    }
    for (auto &channel : channels) {
        channel->write(*this, ctx);
    }
}

LogContextCapture::LogContextCapture(Logger &logger, LogLevel level, const char *file, const char *function, int line,
                                     const char *flag)
    : _ctx(std::make_shared<LogContext>(level, file, function, line, flag)), _logger(logger) {}

LogContextCapture::LogContextCapture(const LogContextCapture &that) : _ctx(that._ctx), _logger(that._logger) {
    // Copying moves the record over, so one submission results however often the capture is
    // copied.
    const_cast<LogContext::Ptr &>(that._ctx).reset();
}

LogContextCapture::~LogContextCapture() {
    if (_ctx) {
        _logger.write(_ctx);
    }
}

// std::endl and its like are function templates, whose type a generic operator<< cannot deduce,
// hence this overload. After a copy took the record, input is ignored.
LogContextCapture &LogContextCapture::operator<<(std::ostream &(*f)(std::ostream &)) {
    if (_ctx) {
        *_ctx << f;
    }
    return *this;
}

} // namespace toolkit
