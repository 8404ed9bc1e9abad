#pragma once
// A UDP port on loopback that counts the RTP packets it receives, by SSRC.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace test_support {

class RtpSink {
public:
    RtpSink();
    ~RtpSink();
    uint16_t port() const { return _port; }
    // Packets of an SSRC so far.
    uint64_t packets(uint32_t ssrc) const;
    // Packets of any SSRC so far.
    uint64_t total() const;
    // Payload type of the last packet.
    int payload_type() const { return _pt; }
    // Whether an SSRC sent nothing for quiet_ms (checked over at most timeout_ms).
    bool goes_quiet(uint32_t ssrc, int quiet_ms, int timeout_ms) const;

private:
    int _fd = -1;
    uint16_t _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _pt{-1};
    mutable std::mutex _mutex;
    std::map<uint32_t, uint64_t> _counts;
    std::thread _thread;
};

}  // namespace test_support
