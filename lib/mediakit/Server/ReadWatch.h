#pragma once
// Directories whose files count their HTTP reads. An on-demand writer (the HLS recorder) watches the
// directory it writes into and learns when a player last asked for one of its files; the HTTP
// server reports every file it is asked for.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace mediakit {

class ReadWatch {
public:
    using Ptr = std::shared_ptr<ReadWatch>;

    // Watches the directory of file until the handle is dropped; a later watch of the same
    // directory takes it over.
    static Ptr watch(const std::string &file);
    // An HTTP read of file (an absolute path): marks the watch of its directory. False when no one
    // watches it.
    static bool onRead(const std::string &file);

    ~ReadWatch();
    // Time of the last read (getCurrentMillisecond), 0 before any.
    uint64_t lastReadMs() const { return _last_read_ms; }

private:
    explicit ReadWatch(std::string dir) : _dir(std::move(dir)) {}

    std::string _dir;
    std::atomic<uint64_t> _last_read_ms{0};
};

}  // namespace mediakit
