/*
 * Owns the SIP stack's lifecycle: the constructor attaches the congestion manager, init() sets up
 * logging before the stack runs, and release() undoes the start.
 */
#include "sip/GbsSipStack.h"

#include "sip/Log.h"

namespace {
const char* const kLogFile = "/tmp/media-sip.log";
// 5 * 1024 * 1024 bytes, or 5 MiB.
const uint64_t kLogMaxBytes = 5242880;
const int kLogLevel = 9;  // everything the stack writes
const uint32_t kCongestionToleranceMs = 200;  // expected wait of the SIP thread's queue
}  // namespace

GbsSipStack::GbsSipStack() : _congestion(sip::GeneralCongestionManager::WAIT_TIME, kCongestionToleranceMs) {
    _stack.setCongestionManager(&_congestion);
}

GbsSipStack::~GbsSipStack() = default;

SStatus GbsSipStack::init() {
    sip::Log::initialize(sip::Log::File, kLogLevel, "test", kLogFile);
    sip::Log::setMaxByteCount(kLogMaxBytes);
    _stack.run();
    return SStatus();
}

void GbsSipStack::release() {
    // Threads are joined first, so none is still running when the congestion manager is detached.
    _stack.shutdownAndJoinThreads();
    _stack.setCongestionManager(nullptr);
}

sip::SipStack& GbsSipStack::getSipStack() { return _stack; }
