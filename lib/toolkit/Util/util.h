#pragma once
#include <atomic>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace toolkit {

// Full path of the running executable ("/proc/self/exe"); "./" when it cannot be read.
std::string exePath();
// Directory of the executable, with a trailing "/".
std::string exeDir();
// File name of the executable.
std::string exeName();

// Splits at every occurrence of delim; empty pieces are dropped.
std::vector<std::string> split(const std::string &s, const char *delim);

// strftime of a local time; time 0 means now.
std::string getTimeStr(const char *fmt, time_t time = 0);

// Names the calling thread (at most 15 characters are kept by the system) and reads it back.
void setThreadName(const std::string &name);
std::string getThreadName();

// Pins the calling thread to one CPU, or allows every CPU when i < 0. False on failure.
bool setThreadAffinity(int i);

// Runs one function now and another when it leaves scope.
class onceToken {
public:
    using task = std::function<void()>;
    explicit onceToken(const task &on_constructed, task on_destructed = nullptr)
        : _on_destructed(std::move(on_destructed)) {
        if (on_constructed) {
            on_constructed();
        }
    }
    ~onceToken() {
        if (_on_destructed) {
            _on_destructed();
        }
    }
    onceToken(const onceToken &) = delete;
    onceToken &operator=(const onceToken &) = delete;

private:
    task _on_destructed;
};

// Live-object counter of a class: put a member `ObjectStatistic<MyClass> _statistic;` in it.
template <typename C>
class ObjectStatistic {
public:
    ObjectStatistic() { ++counter(); }
    ObjectStatistic(const ObjectStatistic &) { ++counter(); }
    ObjectStatistic &operator=(const ObjectStatistic &) = default;
    ~ObjectStatistic() { --counter(); }

    static size_t count() { return counter().load(std::memory_order_relaxed); }

private:
    static std::atomic<size_t> &counter() {
        static std::atomic<size_t> instance{0};
        return instance;
    }
};

} // namespace toolkit
