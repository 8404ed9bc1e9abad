/*
 * Estimates how long a new message would wait in the queue and tells the caller when to turn new
 * requests away. onDequeued and onProcessed feed time samples to account, whose moving average
 * drives expectedWaitMs and, through it, the rejection decision and the retry delay. onRejected
 * opens a run of rejections and poll closes it, so a run is logged once at each end. Call
 * onDequeued before onProcessed for each message, as both use the stored dequeue time.
 */
#include "sip/CongestionManager.h"

#include <algorithm>
#include <cmath>

#include "sip/Log.h"

namespace sip {

namespace {
// weight of the newest window in the moving average
constexpr double kWeight = 1.0 / 4;
}  // namespace

GeneralCongestionManager::GeneralCongestionManager(MetricType, uint32_t maxToleranceMs) : toleranceMs_(maxToleranceMs) {}

void GeneralCongestionManager::account(int64_t us) {
  windowUs_ += us;
  ++windowMessages_;
  if (windowMessages_ < kWindowMessages) return;
  double perMessage = double(windowUs_) / double(windowMessages_);
  // The first full window is taken as it is; until then the average is 0 and nothing is rejected.
  // Later windows move it by a quarter of the difference: from 100 us, a window averaging 500 us
  // gives 200 us.
  serviceUs_ = serviceUs_ == 0 ? perMessage : serviceUs_ + kWeight * (perMessage - serviceUs_);
  windowUs_ = 0;
  windowMessages_ = 0;
}

// backlogged_ still describes the previous message here, so it must be read before it is
// overwritten. It also makes onProcessed skip a message that the next dequeue will measure, so no
// message counts twice.
void GeneralCongestionManager::onDequeued(int64_t nowUs, bool moreWaiting) {
  // the time since the last message counts only when this one was waiting: idle time is no service
  if (backlogged_) account(nowUs - lastDequeueUs_);
  lastDequeueUs_ = nowUs;
  backlogged_ = moreWaiting;
}

void GeneralCongestionManager::onProcessed(int64_t nowUs) {
  // with nobody waiting behind it, a message's own processing time is all there is to measure
  if (!backlogged_) account(nowUs - lastDequeueUs_);
}

uint32_t GeneralCongestionManager::expectedWaitMs(size_t queueSize) const {
  double ms = double(queueSize) * serviceUs_ / 1000;
  // Converting a double beyond the uint32_t range is undefined, hence the cap. 500 messages at
  // 2000 us each give 1000 ms.
  return ms >= 4e9 ? UINT32_MAX : uint32_t(ms);
}

GeneralCongestionManager::RejectionBehavior GeneralCongestionManager::getRejectionBehavior(size_t queueSize) const {
  // A wait exactly at the tolerance is still accepted.
  return expectedWaitMs(queueSize) > toleranceMs_ ? REJECTING_NEW_WORK : NORMAL;
}

void GeneralCongestionManager::onRejected(size_t queueSize, int64_t nowUs) {
  ++rejected_;
  lastRejectUs_ = nowUs;
  if (rejecting_) {
    ++runRejected_;
    return;
  }
  rejecting_ = true;
  runStartUs_ = nowUs;
  runRejected_ = 1;
  SIP_LOG(Log::Warning, "congested: expected wait " << expectedWaitMs(queueSize) << " ms over the tolerance of "
                                                    << toleranceMs_ << " ms with " << queueSize
                                                    << " messages queued; new requests are answered 503");
}

bool GeneralCongestionManager::poll(size_t queueSize, int64_t nowUs) {
  if (!rejecting_) return false;
  // Both conditions must hold to end a run, so a short dip in the queue does not log an end and a
  // new start.
  if (nowUs - lastRejectUs_ < kQuietUs || getRejectionBehavior(queueSize) != NORMAL) return true;
  rejecting_ = false;
  // The duration runs from the first to the last rejection, without the quiet time after it.
  SIP_LOG(Log::Warning, "congestion over after " << (lastRejectUs_ - runStartUs_) / 1000 << " ms: " << runRejected_
                                                 << " new requests answered 503");
  return false;
}

uint32_t GeneralCongestionManager::getRetryAfter(size_t queueSize) const {
  // Rounds up to whole seconds: 1500 ms gives 2, and an expected wait of 0 still gives 1.
  return std::max<uint32_t>(1, uint32_t(std::ceil(expectedWaitMs(queueSize) / 1000.0)));
}

}  // namespace sip
