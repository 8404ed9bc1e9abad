#pragma once
// Retransmission timer base values (RFC 3261 17) and the timer queue of the sans-IO core.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

namespace sip {

class Timer {
 public:
  // Sets T1 in milliseconds for every later timer; T2 = 8 T1, T4 = 10 T1, TB = TF = TH = TJ = 64 T1.
  // Values below 1 are refused (returns false).
  static bool resetT1(int ms);
  static unsigned T1() { return t1_.load(std::memory_order_relaxed); }
  static unsigned T2() { return 8 * T1(); }
  static unsigned T4() { return 10 * T1(); }
  static unsigned TB() { return 64 * T1(); }
  static constexpr unsigned kTD = 32000;      // response absorption of a client INVITE over UDP
  static constexpr unsigned kTrying = 80;     // 100 Trying when the application has not answered
  static constexpr unsigned kStaleCall = 10000;  // default stale-call time of outgoing INVITEs

 private:
  static std::atomic<unsigned> t1_;
};

// Deadline-ordered callbacks; time is given by the caller, in milliseconds.
class TimerQueue {
 public:
  uint64_t add(int64_t at, std::function<void()> fn);
  void cancel(uint64_t id);
  // Runs every callback due at or before now (callbacks may add or cancel timers).
  void runDue(int64_t now);
  std::optional<int64_t> next() const;
  size_t size() const { return byId_.size(); }

 private:
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> queue_;
  std::unordered_map<uint64_t, int64_t> byId_;
  uint64_t nextId_ = 1;
};

}  // namespace sip
