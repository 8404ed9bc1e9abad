/*
 * Keeps the sequence, loss and jitter figures of one RTP stream and turns them into receiver
 * report blocks. Packets feed onRtp and sender reports feed onSenderReport; makeReportBlock reads
 * both and then moves the marks that begin the next loss interval, so calling it changes what the
 * next call returns.
 */
#include "mediakit/Rtp/RtpReceiveStats.h"

#include <algorithm>
#include <cmath>

namespace mediakit {

namespace {
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;
} // namespace

void RtpReceiveStats::restart(uint16_t seq) {
    _base_seq = seq;
    _max_seq = seq;
    _cycles = 0;
    _bad_seq = 0x10000;
    _received = 0;
    _expected_prior = 0;
    _received_prior = 0;
}

void RtpReceiveStats::onRtp(uint16_t seq, uint32_t stamp, uint64_t arrival_us) {
    if (!_received) {
        restart(seq);
    } else {
        uint16_t delta = uint16_t(seq - _max_seq);
        if (delta < kMaxDropout) {
            // Inside the forward window a smaller number means the 16-bit counter wrapped: from
            // 65535 to 2 the delta is 3, and 65536 is added to the cycles.
            if (seq < _max_seq) {
                _cycles += 0x10000;
            }
            _max_seq = seq;
        } else if (delta <= uint16_t(0x10000 - kMaxMisorder)) {
            // a large jump: taken as a restart of the sender once two packets agree
            if (seq != _bad_seq) {
                // The successor is remembered and this packet stays uncounted: after 100, a jump
                // to 5000 stores 5001, and a 5001 coming next restarts the count there.
                _bad_seq = uint32_t(uint16_t(seq + 1));
                return;
            }
            restart(seq);
        } // else a duplicate or a late packet
    }
    ++_received;
    // interarrival jitter in RTP units
    int64_t arrival = int64_t(arrival_us * _clock_rate / 1000000);
    int64_t transit = arrival - int64_t(stamp);
    if (_have_transit) {
        double d = std::fabs(double(transit - _transit));
        _jitter += (d - _jitter) / 16;
    }
    _transit = transit;
    _have_transit = true;
}

void RtpReceiveStats::onSenderReport(uint64_t ntp, uint64_t arrival_us) {
    _lsr = ntpMiddle(ntp);
    _sr_arrival_us = arrival_us;
}

RtcpReportBlock RtpReceiveStats::makeReportBlock(uint32_t ssrc, uint64_t now_us) {
    RtcpReportBlock b;
    b.ssrc = ssrc;
    uint64_t extended = uint64_t(_cycles) + _max_seq;
    uint64_t expected = _received ? extended - _base_seq + 1 : 0;
    b.cumulative_lost = int32_t(std::clamp<int64_t>(int64_t(expected) - int64_t(_received), -0x800000, 0x7fffff));
    int64_t expected_interval = int64_t(expected - _expected_prior);
    int64_t lost_interval = expected_interval - int64_t(_received - _received_prior);
    _expected_prior = expected;
    _received_prior = _received;
    // With 100 expected and 90 received since the last block, the fraction is (10 << 8) / 100 =
    // 25, in 1/256 units. Duplicates can make the loss negative, which is reported as 0.
    b.fraction_lost = (expected_interval <= 0 || lost_interval <= 0)
                          ? 0
                          : uint8_t(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
    b.highest_seq = uint32_t(extended);
    b.jitter = uint32_t(_jitter);
    b.lsr = _lsr;
    // Counted in 1/65536 s, so half a second gives 32768.
    b.dlsr = _lsr ? uint32_t((now_us - _sr_arrival_us) * 65536 / 1000000) : 0;
    return b;
}

} // namespace mediakit
