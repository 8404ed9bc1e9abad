#pragma once
// The node's log lines as a test sees them.
#include <glog/logging.h>

#include <mutex>
#include <string>

namespace test_support {

// Collects the text of every glog record while it lives, one line each.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    using google::LogSink::send;
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _text.append(message, length).append("\n");
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _text;
    }
    // Times needle stands in the text.
    size_t count(const std::string& needle) {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::mutex _mutex;
    std::string _text;
};

}  // namespace test_support
