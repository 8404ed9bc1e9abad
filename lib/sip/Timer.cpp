/*
 * Runs callbacks in deadline order from a map keyed by time and id, with an index from id to time
 * that lets cancel find the entry.
 */
#include "sip/Timer.h"

namespace sip {

std::atomic<unsigned> Timer::t1_{500};

bool Timer::resetT1(int ms) {
  if (ms < 1) return false;
  t1_.store(unsigned(ms), std::memory_order_relaxed);
  return true;
}

uint64_t TimerQueue::add(int64_t at, std::function<void()> fn) {
  uint64_t id = nextId_++;
  queue_.emplace(std::make_pair(at, id), std::move(fn));
  byId_.emplace(id, at);
  return id;
}

void TimerQueue::cancel(uint64_t id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return;
  queue_.erase({it->second, id});
  byId_.erase(it);
}

void TimerQueue::runDue(int64_t now) {
  while (!queue_.empty() && queue_.begin()->first.first <= now) {
    // Extracting first keeps the callback alive while it runs and lets it add or cancel timers
    // freely.
    auto node = queue_.extract(queue_.begin());
    byId_.erase(node.key().second);
    node.mapped()();
  }
}

std::optional<int64_t> TimerQueue::next() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.first;
}

}  // namespace sip
