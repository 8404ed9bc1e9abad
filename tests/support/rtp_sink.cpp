/*
 * Receives datagrams on a background thread and counts those that look like RTP under their SSRC.
 * The counts are shared with the test's thread under a mutex, while the stop flag and the payload
 * type are atomics.
 */
#include "support/rtp_sink.h"

#include <sys/socket.h>
#include <unistd.h>

#include "support/net.h"

namespace test_support {

RtpSink::RtpSink() {
    _fd = bound_socket(SOCK_DGRAM, &_port);
    // The time-out makes recv return at least every 50 ms, so the loop sees _stop even when
    // nothing arrives.
    set_receive_timeout(_fd, 50);
    _thread = std::thread([this] {
        char buf[2048];
        while (!_stop) {
            const ssize_t n = recv(_fd, buf, sizeof(buf), 0);
            // Drops time-outs (n is -1), datagrams shorter than the 12-byte RTP header and
            // versions other than 2: a first byte of 0x80 gives 2.
            if (n < 12 || (static_cast<uint8_t>(buf[0]) >> 6) != 2) continue;
            _pt = static_cast<uint8_t>(buf[1]) & 0x7f;
            uint32_t ssrc = 0;
            for (int i = 8; i < 12; ++i) ssrc = (ssrc << 8) | static_cast<uint8_t>(buf[i]);
            std::lock_guard<std::mutex> lock(_mutex);
            ++_counts[ssrc];
        }
    });
}

RtpSink::~RtpSink() {
    _stop = true;
    // The thread must be done with the descriptor before it is closed.
    _thread.join();
    close(_fd);
}

uint64_t RtpSink::packets(uint32_t ssrc) const {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _counts.find(ssrc);
    return it == _counts.end() ? 0 : it->second;
}

uint64_t RtpSink::total() const {
    std::lock_guard<std::mutex> lock(_mutex);
    uint64_t n = 0;
    for (const auto& [ssrc, count] : _counts) n += count;
    return n;
}

bool RtpSink::goes_quiet(uint32_t ssrc, int quiet_ms, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint64_t seen = packets(ssrc);
    // Quiet time counts from this call at the earliest, so quiet_ms has to be shorter than
    // timeout_ms for true.
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t now_seen = packets(ssrc);
        if (now_seen != seen) {
            seen = now_seen;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quiet_ms)) {
            return true;
        }
    }
    return false;
}

}  // namespace test_support
