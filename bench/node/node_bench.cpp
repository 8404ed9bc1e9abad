// Cost of the node's log writer against a bare buffered append of the same lines.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "log/LoggerManager.h"
#include "support/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const int lines = 200000;
    const std::string message(100, 'm');
    const std::string dir = test_support::make_temp_dir("bench-node");
    FLAGS_log_dir = dir;
    // glog counts this flag in megabytes, so the limit is 1 GiB, far above the 20 MB of message
    // bytes written here.
    FLAGS_max_log_size = 1024;

    struct tm now {};
    time_t t = time(nullptr);
    localtime_r(&t, &now);

    // Baseline: the formatted line appended and flushed, as the writer does, without its lock or rolling.
    std::string line = LoggerManager::format_line(0, "bench.cpp", 1, now, message.data(), message.size());
    FILE* raw = fopen((dir + "/raw.txt").c_str(), "ab");
    auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        fwrite(line.data(), 1, line.size(), raw);
        // Flushing after each line makes every line reach the kernel by itself. Without it stdio
        // would gather many lines into one write and the baseline would look far cheaper.
        fflush(raw);
    }
    double raw_s = seconds_since(start);
    fclose(raw);

    LoggerManager manager;
    if (!manager.init().ok()) {
        fprintf(stderr, "cannot init the log manager in %s\n", dir.c_str());
        return 1;
    }
    manager.release();
    start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        // The baseline's line was formatted once before its clock started, whereas each call here
        // is handed the raw message and the time.
        manager.write(0, "bench.cpp", 1, now, message.data(), message.size());
    }
    double write_s = seconds_since(start);
    std::filesystem::remove_all(dir);

    // Both loops write the same number of lines, so raw_s / write_s is the writer's throughput
    // over the baseline's: 0.1 s raw against 0.2 s here gives 0.5.
    printf("RESULT log_write_lines value=%.0f unit=lines/s ratio=%.3f target=0.5\n", lines / write_s, raw_s / write_s);
    return 0;
}
