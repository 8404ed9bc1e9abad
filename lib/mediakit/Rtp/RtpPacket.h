#pragma once
// RTP packets (RFC 3550): header parsing and writing, RFC 4571 framing over TCP, and a reorder window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace mediakit {

// A parsed packet: its header fields and where its payload lies (in the buffer it was parsed from).
struct RtpHeader {
    uint8_t pt = 0;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t stamp = 0;
    uint32_t ssrc = 0;
    const char *payload = nullptr;
    size_t payload_size = 0;
    size_t size = 0; // of the whole packet
};

// A parsed packet kept after the buffer it came in is gone: the header, the payload in a copy.
class KeptRtp {
public:
    explicit KeptRtp(const RtpHeader &rtp) : _header(rtp), _payload(rtp.payload, rtp.payload_size) {}
    // The header, its payload pointing into the copy (valid while this lives).
    RtpHeader header() const {
        RtpHeader rtp = _header;
        rtp.payload = _payload.data();
        return rtp;
    }
    uint16_t seq() const { return _header.seq; }

private:
    RtpHeader _header;
    std::string _payload;
};

// Parses a packet: version 2, CSRCs, header extension and padding honoured. False when it is not a
// valid RTP packet (RTCP packet types 200-204 included).
bool parseRtp(const char *data, size_t len, RtpHeader &out);
// Appends a 12-byte header.
void appendRtpHeader(std::string &out, uint8_t pt, bool marker, uint16_t seq, uint32_t stamp, uint32_t ssrc);

// Cuts a TCP byte stream into packets: a two-byte big-endian length before each packet (RFC 4571),
// also accepting the interleaved form "$", channel, two-byte length. Zero-length frames are skipped.
class RtpTcpFramer {
public:
    using onPacket = std::function<void(const char *data, size_t len)>;
    explicit RtpTcpFramer(onPacket cb) : _cb(std::move(cb)) {}
    void input(const char *data, size_t len);

private:
    onPacket _cb;
    std::string _buf;
};

// Puts packets back in sequence order within a window. A packet older than the last one handed on
// is dropped; when the window is full, the oldest waiting packet goes out and the gap counts as lost.
class RtpReorder {
public:
    // In-order packets are handed on without a copy; the header is valid during the call only.
    using onPacket = std::function<void(const RtpHeader &rtp)>;
    explicit RtpReorder(onPacket cb, size_t window = 32) : _cb(std::move(cb)), _window(window) {}
    void input(const RtpHeader &rtp);
    // Hands on every waiting packet.
    void flush();
    uint64_t lost() const { return _lost; }
    uint64_t received() const { return _received; }
    // Percent of expected packets that never came (since the last call).
    float takeLossRate();

private:
    void output(const RtpHeader &rtp);
    onPacket _cb;
    size_t _window;
    bool _started = false;
    uint16_t _next = 0;
    // keyed by distance from _next
    std::map<uint32_t, KeptRtp> _waiting;
    uint64_t _lost = 0;
    uint64_t _received = 0;
    uint64_t _dup = 0;
    uint64_t _last_lost = 0;
    uint64_t _last_received = 0;
};

} // namespace mediakit
