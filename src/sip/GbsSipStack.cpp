#include "sip/GbsSipStack.h"

#include "sip/Log.h"

namespace {
const char* const kLogFile = "/tmp/media-sip.log";
const uint64_t kLogMaxBytes = 5242880;
const int kLogLevel = 9;  // everything the stack writes
}  // namespace

GbsSipStack::GbsSipStack() = default;

GbsSipStack::~GbsSipStack() = default;

SStatus GbsSipStack::init() {
    sip::Log::initialize(sip::Log::File, kLogLevel, "test", kLogFile);
    sip::Log::setMaxByteCount(kLogMaxBytes);
    _stack.run();
    return SStatus();
}

void GbsSipStack::release() { _stack.shutdownAndJoinThreads(); }

sip::SipStack& GbsSipStack::getSipStack() { return _stack; }
