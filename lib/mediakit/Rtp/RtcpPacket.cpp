/*
 * Reads RTCP compound packets into an RtcpInfo and writes sender and receiver reports, all fields
 * big-endian. parseRtcp walks the datagram packet by packet and checks each length before it reads
 * the fields behind it. Both writers append a header, a fixed-size body and then an SDES packet to
 * one string.
 */
#include "mediakit/Rtp/RtcpPacket.h"

#include <algorithm>
#include <chrono>

namespace mediakit {

namespace {

constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kApp = 204;
constexpr uint64_t kNtpUnixOffset = 2208988800ull; // seconds from 1900 to 1970

uint32_t read32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put32(std::string &out, uint32_t v) {
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

void putHeader(std::string &out, uint8_t count, uint8_t pt, size_t body_bytes) {
    out.push_back(char(0x80 | count));
    out.push_back(char(pt));
    // A 24-byte body gives 6, which stands for 7 words with the header. The body must be a
    // multiple of 4 bytes, or the division cuts the length short.
    uint16_t words = uint16_t(body_bytes / 4); // length in 32-bit words minus one, header included
    out.push_back(char(words >> 8));
    out.push_back(char(words));
}

// Reads 24 bytes per block without a bounds check, so the caller must have compared count with the
// body size first.
void readBlocks(const uint8_t *p, size_t count, std::vector<RtcpReportBlock> &out) {
    for (size_t i = 0; i < count; ++i, p += 24) {
        RtcpReportBlock b;
        b.ssrc = read32(p);
        b.fraction_lost = p[4];
        uint32_t lost = read32(p + 4) & 0xffffff;
        // Bit 23 is the sign: 0xffffff becomes -1, while 0x000005 stays 5.
        b.cumulative_lost = (lost & 0x800000) ? int32_t(lost | 0xff000000u) : int32_t(lost);
        b.highest_seq = read32(p + 8);
        b.jitter = read32(p + 12);
        b.lsr = read32(p + 16);
        b.dlsr = read32(p + 20);
        out.push_back(b);
    }
}

void putBlock(std::string &out, const RtcpReportBlock &b) {
    put32(out, b.ssrc);
    // Without the clamp, a count beyond 24 bits would lose its high bits in the mask below and
    // could change sign.
    int32_t lost = std::clamp<int32_t>(b.cumulative_lost, -0x800000, 0x7fffff);
    put32(out, uint32_t(b.fraction_lost) << 24 | (uint32_t(lost) & 0xffffff));
    put32(out, b.highest_seq);
    put32(out, b.jitter);
    put32(out, b.lsr);
    put32(out, b.dlsr);
}

void putSdes(std::string &out, uint32_t ssrc, const std::string &cname) {
    size_t len = std::min<size_t>(cname.size(), 255);
    // SSRC, CNAME item (type 1), end item, padding to a word
    size_t chunk = 4 + 2 + len + 1;
    // A 4-byte name needs 11 bytes, rounded up to 12. The fill below then writes 12 - 6 - 4 = 2
    // zeros, the first of them the end item.
    chunk = (chunk + 3) / 4 * 4;
    putHeader(out, 1, kSdes, chunk);
    put32(out, ssrc);
    out.push_back(1);
    out.push_back(char(len));
    out.append(cname, 0, len);
    out.append(chunk - 6 - len, '\0');
}

} // namespace

// out is reset first, and a false return may leave it partly filled from the packets before the
// bad one. Report blocks of several packets gather in one list.
bool parseRtcp(const char *data, size_t len, RtcpInfo &out) {
    out = RtcpInfo();
    auto p = reinterpret_cast<const uint8_t *>(data);
    size_t off = 0;
    bool first = true;
    while (off < len) {
        if (len - off < 4) {
            return false;
        }
        const uint8_t *h = p + off;
        uint8_t version = h[0] >> 6, count = h[0] & 0x1f, pt = h[1];
        bool padding = h[0] & 0x20;
        size_t size = (size_t(h[2]) << 8 | h[3]) * 4 + 4;
        // The size check keeps every later read of this packet, its last byte included, inside the
        // datagram.
        if (version != 2 || size > len - off || pt < kSr || pt > kApp) {
            return false;
        }
        if (first && (padding || (pt != kSr && pt != kRr))) {
            return false;
        }
        if (padding && off + size != len) {
            return false;
        }
        size_t body = size - 4;
        if (padding) {
            // The last byte counts the padding, itself included, so zero is invalid and the count
            // may not reach into the header.
            size_t pad = h[size - 1];
            if (pad == 0 || pad > body) {
                return false;
            }
            body -= pad;
        }
        if (pt == kSr) {
            // The sender's fields take 24 bytes and each block 24 more, so two blocks need 72.
            // Extra bytes behind the blocks are accepted and skipped.
            if (body < 24 + size_t(count) * 24) {
                return false;
            }
            out.has_sr = true;
            out.sr_ssrc = read32(h + 4);
            out.ntp = uint64_t(read32(h + 8)) << 32 | read32(h + 12);
            out.rtp_stamp = read32(h + 16);
            out.packet_count = read32(h + 20);
            out.octet_count = read32(h + 24);
            readBlocks(h + 28, count, out.blocks);
        } else if (pt == kRr) {
            if (body < 4 + size_t(count) * 24) {
                return false;
            }
            out.has_rr = true;
            out.rr_ssrc = read32(h + 4);
            readBlocks(h + 8, count, out.blocks);
        }
        first = false;
        off += size;
    }
    // An empty datagram never enters the loop and is refused here.
    return !first;
}

uint64_t ntpNow() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    uint64_t sec = uint64_t(us / 1000000) + kNtpUnixOffset;
    // Microseconds become 1/2^32 s: 500000 gives 0x80000000. The shifted value stays below 2^52,
    // so it cannot overflow.
    uint64_t frac = (uint64_t(us % 1000000) << 32) / 1000000;
    return sec << 32 | frac;
}

std::string makeRtcpSr(uint32_t ssrc, uint64_t ntp, uint32_t rtp_stamp, uint32_t packets, uint32_t octets,
                       const std::string &cname) {
    std::string out;
    putHeader(out, 0, kSr, 24);
    put32(out, ssrc);
    put32(out, uint32_t(ntp >> 32));
    put32(out, uint32_t(ntp));
    put32(out, rtp_stamp);
    put32(out, packets);
    put32(out, octets);
    putSdes(out, ssrc, cname);
    return out;
}

std::string makeRtcpRr(uint32_t ssrc, const RtcpReportBlock &block, const std::string &cname) {
    std::string out;
    // The body is 4 bytes of SSRC and one block of 24.
    putHeader(out, 1, kRr, 28);
    put32(out, ssrc);
    putBlock(out, block);
    putSdes(out, ssrc, cname);
    return out;
}

} // namespace mediakit
