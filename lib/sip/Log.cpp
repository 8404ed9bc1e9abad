/*
 * Formats log entries and writes them to stderr or to an append-mode file that is rotated by size.
 * One process-wide LogState holds the settings and the open file, and its mutex serialises setup
 * and writing. The level threshold sits apart in an atomic, so a disabled entry is turned away
 * without taking the lock. write() does not test the level itself; callers ask enabled() first.
 */
#include "sip/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace sip {

namespace {
struct LogState {
  std::mutex mutex;
  int type = Log::File;
  int level = Log::None;
  Data app;
  Data path;
  FILE* file = nullptr;
  uint64_t written = 0;
  uint64_t maxBytes = 0;
};
LogState& state() {
  static LogState s;
  return s;
}
std::atomic<int> gLevel{Log::None};

void openFile(LogState& s) {
  if (s.file) fclose(s.file);
  s.file = s.path.empty() ? nullptr : fopen(s.path.c_str(), "a");
  s.written = 0;
  if (s.file) {
    // The position right after opening for append need not be the end, so seek before asking;
    // bytes from an earlier run count towards the limit.
    fseek(s.file, 0, SEEK_END);
    long at = ftell(s.file);
    s.written = at > 0 ? uint64_t(at) : 0;
  }
}
}  // namespace

void Log::initialize(Type type, int level, const Data& appName, const Data& file) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.type = type;
  s.level = level;
  s.app = appName;
  s.path = file;
  if (type == File) openFile(s);
  gLevel.store(level);
}

void Log::setMaxByteCount(uint64_t bytes) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.maxBytes = bytes;
}

bool Log::enabled(int level) { return level <= gLevel.load(std::memory_order_relaxed); }

void Log::write(int level, const char* file, int line, const Data& text) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/') base = p + 1;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  Data entry = Data(stamp) + " " + std::to_string(level) + " " + s.app + " " + base + ":" + std::to_string(line) +
               " | " + text + "\n";
  if (s.type != File) {
    fwrite(entry.data(), 1, entry.size(), stderr);
    return;
  }
  if (!s.file) return;
  // With a limit of 1000 and 950 bytes written, an 80-byte entry would reach 1030, so it goes into
  // the new file. Zero means no limit.
  if (s.maxBytes && s.written + entry.size() > s.maxBytes) {
    fclose(s.file);
    s.file = nullptr;
    std::rename(s.path.c_str(), (s.path + ".1").c_str());
    openFile(s);
    if (!s.file) return;
  }
  fwrite(entry.data(), 1, entry.size(), s.file);
  fflush(s.file);
  s.written += entry.size();
}

}  // namespace sip
