#pragma once
// RTCP (RFC 3550): compound packet checking, sender and receiver reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mediakit {

// One reception report block.
struct RtcpReportBlock {
    uint32_t ssrc = 0;
    uint8_t fraction_lost = 0; // lost share since the last report, in 1/256
    int32_t cumulative_lost = 0; // 24-bit signed on the wire
    uint32_t highest_seq = 0;  // extended highest sequence number received
    uint32_t jitter = 0;       // in RTP time units
    uint32_t lsr = 0;          // middle 32 bits of the last sender report's NTP time
    uint32_t dlsr = 0;         // delay since that report, in 1/65536 s
};

// What a compound packet says.
struct RtcpInfo {
    bool has_sr = false;
    uint32_t sr_ssrc = 0;
    uint64_t ntp = 0; // 64-bit NTP time of the sender report
    uint32_t rtp_stamp = 0;
    uint32_t packet_count = 0;
    uint32_t octet_count = 0;
    bool has_rr = false;
    uint32_t rr_ssrc = 0;
    std::vector<RtcpReportBlock> blocks; // of the SR and RR packets
};

// Reads a compound packet; false when it fails the validity checks of RFC 3550 A.2 (version 2,
// first packet SR or RR, padding only on the last one, lengths adding up to the datagram).
bool parseRtcp(const char *data, size_t len, RtcpInfo &out);

// Middle 32 bits of an NTP time (the LSR of a report block).
inline uint32_t ntpMiddle(uint64_t ntp) { return uint32_t(ntp >> 16); }
// The current wall-clock time as a 64-bit NTP time.
uint64_t ntpNow();

// Sender report with no report block, followed by an SDES packet with a CNAME.
std::string makeRtcpSr(uint32_t ssrc, uint64_t ntp, uint32_t rtp_stamp, uint32_t packets, uint32_t octets,
                       const std::string &cname);
// Receiver report with one report block, followed by an SDES packet with a CNAME.
std::string makeRtcpRr(uint32_t ssrc, const RtcpReportBlock &block, const std::string &cname);

} // namespace mediakit
