/*
 * Gives tests a scratch directory, whole-file reading and writing, and a record of what was
 * logged. TempDir and LogCapture bind their effect to a scope: leaving it removes the directory or
 * unregisters the sink. Log text arrives through send and is read back under the same mutex, so
 * threads may log while a test looks.
 */
#pragma once

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

// A directory below the system's temp directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "record-test-XXXXXX").string();
        // mkdtemp replaces the X characters in place, hence the writable string.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes a file, creating its parent directories.
inline void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects the text of every glog record while it lives.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    using google::LogSink::send;
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(message, length).append("\n");
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    size_t count(const std::string& needle) {
        std::string all = text();
        size_t n = 0;
        // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::mutex mutex_;
    std::string text_;
};
