/*
 * Reads and writes RTP packets byte by byte, in network byte order. parseRtp checks a received
 * packet and fills an RtpInfo whose payload points into the caller's bytes, while RtpEncoder::emit
 * builds one packet, advances the sequence number and the sender counters and hands the packet to
 * _out.
 */
#include "mediakit/Rtsp/RtpPacket.h"

namespace mediakit {

bool parseRtp(const uint8_t *data, size_t size, RtpInfo &info) {
    if (size < 12 || (data[0] >> 6) != 2) {
        return false;
    }
    // The low four bits count CSRC entries of 4 bytes each: a count of 2 ends the header at 12 + 8
    // = 20.
    size_t header = 12 + 4u * (data[0] & 0x0F);
    if (size < header) {
        return false;
    }
    if (data[0] & 0x10) {
        if (size < header + 4) {
            return false;
        }
        // The length counts 32-bit words without the extension's own 4-byte head, so 3 moves the
        // payload on by 4 + 12 = 16 bytes.
        size_t ext_words = (size_t(data[header + 2]) << 8) | data[header + 3];
        header += 4 + ext_words * 4;
        if (size < header) {
            return false;
        }
    }
    size_t end = size;
    if (data[0] & 0x20) {
        uint8_t pad = data[size - 1];
        // The last byte counts itself as padding, so 0 is invalid; the upper bound keeps
        // payload_size from wrapping below zero.
        if (pad == 0 || pad > end - header) {
            return false;
        }
        end -= pad;
    }
    info.marker = data[1] & 0x80;
    info.pt = data[1] & 0x7F;
    info.seq = uint16_t((data[2] << 8) | data[3]);
    info.stamp = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
    info.ssrc = (uint32_t(data[8]) << 24) | (uint32_t(data[9]) << 16) | (uint32_t(data[10]) << 8) | data[11];
    info.payload = data + header;
    info.payload_size = end - header;
    return true;
}

RtpEncoder::RtpEncoder(uint32_t ssrc, uint8_t pt, uint32_t clock_rate, size_t max_payload)
    : _ssrc(ssrc), _pt(pt), _clock_rate(clock_rate), _max_payload(max_payload) {}

void RtpEncoder::emit(const uint8_t *prefix, size_t prefix_size, const uint8_t *body, size_t body_size,
                      uint64_t stamp_ms, bool marker, bool key) {
    uint32_t stamp = rtpStamp(stamp_ms);
    auto pkt = std::make_shared<std::string>();
    pkt->resize(12 + prefix_size + body_size);
    auto *p = reinterpret_cast<uint8_t *>(pkt->data());
    p[0] = 0x80;
    p[1] = uint8_t((marker ? 0x80 : 0) | _pt);
    p[2] = uint8_t(_seq >> 8);
    p[3] = uint8_t(_seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = uint8_t(stamp >> (24 - 8 * i));
        p[8 + i] = uint8_t(_ssrc >> (24 - 8 * i));
    }
    if (prefix_size) {
        std::copy(prefix, prefix + prefix_size, p + 12);
    }
    if (body_size) {
        std::copy(body, body + body_size, p + 12 + prefix_size);
    }
    ++_seq;
    _last_stamp = stamp;
    _last_ms = stamp_ms;
    ++_packets;
    // The 12 header bytes are left out, as the octet count of an RTCP sender report wants it.
    _octets += prefix_size + body_size;
    if (_out) {
        _out(std::move(pkt), key);
    }
}

} // namespace mediakit
