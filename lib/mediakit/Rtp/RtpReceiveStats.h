#pragma once
// Reception figures of one RTP stream for receiver reports (RFC 3550 A.1, A.3, A.8).

#include "mediakit/Rtp/RtcpPacket.h"

namespace mediakit {

class RtpReceiveStats {
public:
    explicit RtpReceiveStats(uint32_t clock_rate) : _clock_rate(clock_rate) {}
    // Every packet received; arrival_us on a steady clock.
    void onRtp(uint16_t seq, uint32_t stamp, uint64_t arrival_us);
    // A sender report of the stream (its 64-bit NTP time) arrived.
    void onSenderReport(uint64_t ntp, uint64_t arrival_us);
    bool empty() const { return !_received; }
    // The report block on the stream of ssrc; starts a new interval for the fraction lost.
    RtcpReportBlock makeReportBlock(uint32_t ssrc, uint64_t now_us);

private:
    void restart(uint16_t seq);

    uint32_t _clock_rate;
    uint32_t _base_seq = 0;
    uint16_t _max_seq = 0;
    uint32_t _cycles = 0;
    uint32_t _bad_seq = 0x10000; // a sequence number that restarts the count when it repeats
    uint64_t _received = 0;
    uint64_t _expected_prior = 0;
    uint64_t _received_prior = 0;
    bool _have_transit = false;
    int64_t _transit = 0;
    double _jitter = 0;
    uint32_t _lsr = 0;
    uint64_t _sr_arrival_us = 0;
};

} // namespace mediakit
