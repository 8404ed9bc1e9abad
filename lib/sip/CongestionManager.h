#pragma once
// Load shedding for the SIP thread's message queue. The measure is the expected wait of a message
// joining the queue: the queue's length times the time the thread has lately taken per queued
// message. That time is measured while others wait as the time from one message to the next (so
// everything else the thread does counts too), otherwise as the message's own processing time; it
// is averaged over windows of 64 messages, so that one stall of the thread is spread over many
// and does not make the queue look slow. Past the tolerance the stack answers
// new requests 503 with Retry-After; messages of running transactions and dialogs are still taken.
// Sans-IO: the stack reports its queue and the time; every call is made on the SIP thread.
#include <cstddef>
#include <cstdint>

namespace sip {

class GeneralCongestionManager {
 public:
  // WAIT_TIME: the tolerance is an expected wait in milliseconds.
  enum MetricType { WAIT_TIME = 2 };
  enum RejectionBehavior { NORMAL, REJECTING_NEW_WORK };

  // A run of rejections is over once none has come for this long and the wait is back in bounds.
  static constexpr int64_t kQuietUs = 1000000;

  GeneralCongestionManager(MetricType metric, uint32_t maxToleranceMs);

  // A message was taken off the queue at nowUs; moreWaiting: others are still queued behind it.
  void onDequeued(int64_t nowUs, bool moreWaiting);
  // The message taken off last has been processed.
  void onProcessed(int64_t nowUs);
  // What to do with a new request that would join a queue of queueSize messages.
  RejectionBehavior getRejectionBehavior(size_t queueSize) const;
  // Counts a rejected request; the first of a run is logged.
  void onRejected(size_t queueSize, int64_t nowUs);
  // Logs the end of a run of rejections when it is over; returns whether a run is still going on.
  bool poll(size_t queueSize, int64_t nowUs);
  // Seconds a rejected caller is asked to wait (Retry-After), at least 1.
  uint32_t getRetryAfter(size_t queueSize) const;

  uint32_t expectedWaitMs(size_t queueSize) const;
  uint32_t toleranceMs() const { return toleranceMs_; }
  uint64_t rejectedCount() const { return rejected_; }

 private:
  uint32_t toleranceMs_;
  static constexpr int64_t kWindowMessages = 64;
  void account(int64_t us);

  double serviceUs_ = 0;  // moving average of the time per queued message
  int64_t windowUs_ = 0;  // time and messages of the window being measured
  int64_t windowMessages_ = 0;
  int64_t lastDequeueUs_ = 0;
  bool backlogged_ = false;  // the next message was already waiting when the last one was taken
  bool rejecting_ = false;
  int64_t runStartUs_ = 0;
  int64_t lastRejectUs_ = 0;
  uint64_t runRejected_ = 0;
  uint64_t rejected_ = 0;
};

}  // namespace sip
