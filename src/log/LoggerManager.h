#pragma once

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "common/SStatus.h"
#include "common/Singleton.h"
#include "common/TimerManager.h"

class LoggerManager;

// Hands every glog record to the LoggerManager.
class MyLogSink : public google::LogSink {
public:
    explicit MyLogSink(LoggerManager* manager) : _manager(manager) {}
    using google::LogSink::send;
    void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
              const struct ::tm* tm_time, const char* message, size_t message_len) override;

private:
    LoggerManager* _manager;
};

// The node's own log files in log_dir: "YYYY-MM-DD_NN.log", rolled per day and by size, the
// newest log_count kept.
class LoggerManager : public TimerBase, public SingleT<LoggerManager> {
public:
    LoggerManager();
    ~LoggerManager() override;

    SStatus init();
    void release();
    bool write(int severity, const char* base_filename, int line, const struct ::tm& time, const char* message,
               size_t length);
    void on_timer() override;
    // Packs the logs dated begin..end into log_dir/log.tar.gz; out gets its path.
    SStatus pack_logs(const std::string& begin, const std::string& end, std::string& out);

    // "%04d-%02d-%02d_%02d.log"
    static std::string file_name(int year, int month, int day, int index);
    // One file line: severity letter, time, base file name, line number and message.
    static std::string format_line(int severity, const char* base_filename, int line, const struct ::tm& time,
                                   const char* message, size_t length);
    // Names of this program's log files in dir, oldest first.
    static std::vector<std::string> list_log_files(const std::string& dir);

private:
    bool _open(const std::string& path);

    std::shared_ptr<MyLogSink> _sink;
    std::shared_ptr<FILE> _file;
    std::mutex _mutex;
    std::string _directory;
    std::string _open_path;
    int _year = 0;
    int _month = 0;
    int _day = 0;
    int _index = 0;
    uint64_t _size = 0;
};
