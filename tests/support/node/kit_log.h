#pragma once
// The media kit's log lines as a test sees them.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/Util/logger.h"

namespace test_support {

// Lines of the kit's logger, from trace level up (function label "" = every line).
class KitLog : public toolkit::LogChannel {
public:
    explicit KitLog(std::string function = "") : toolkit::LogChannel("kit-log-test"), _function(std::move(function)) {}
    void write(const toolkit::Logger&, const toolkit::LogContext::Ptr& ctx) override {
        if (!_function.empty() && ctx->_function != _function) return;
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(ctx->str());
    }
    std::vector<std::string> lines() {
        toolkit::Logger::Instance().flush();
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    void clear() {
        toolkit::Logger::Instance().flush();
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }
    // Lines that hold needle.
    size_t count(const std::string& needle) {
        size_t n = 0;
        for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
        return n;
    }

private:
    std::string _function;
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

// Adds a KitLog to the kit's logger for its lifetime.
struct ScopedKitLog {
    explicit ScopedKitLog(const std::string& function = "") : log(std::make_shared<KitLog>(function)) {
        toolkit::Logger::Instance().add(log);
    }
    ~ScopedKitLog() { toolkit::Logger::Instance().del("kit-log-test"); }
    std::shared_ptr<KitLog> log;
};

}  // namespace test_support
