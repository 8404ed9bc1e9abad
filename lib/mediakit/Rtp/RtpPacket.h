#pragma once
// RTP packets (RFC 3550): header parsing and writing, RFC 4571 framing over TCP, and a reorder window.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
// A frame that is no RTP packet (a wrong length went before it), or one far larger than the peer
// sends that does not carry its SSRC, loses the framing: the framer then looks byte by byte for
// two packets in a row of one SSRC and goes on from there.
class RtpTcpFramer {
public:
    using onPacket = std::function<void(const char *data, size_t len)>;
    explicit RtpTcpFramer(onPacket cb) : _cb(std::move(cb)) {}
    void input(const char *data, size_t len);
    // Bytes skipped while looking for the framing again.
    uint64_t skipped() const { return _skipped; }

private:
    // Where a frame's header and packet lie at pos: 0 when more bytes are needed, -1 when no RTP
    // packet is framed there.
    int frameAt(size_t pos, size_t &header, size_t &size) const;
    // Looks for the framing from pos on; true with pos at the next packet when found.
    bool resync(size_t &pos);

    onPacket _cb;
    std::string _buf;
    bool _lost_sync = false;
    uint64_t _skipped = 0;
    // the largest packet and the last SSRC handed on
    size_t _largest = 0;
    uint32_t _ssrc = 0;
    bool _has_ssrc = false;
};

// Puts packets back in sequence order within a window. Packets behind the next expected one are
// dropped as late or duplicate; packets a little ahead wait for the gap to fill, and when more than
// the window wait, the lowest run of them goes out (the gap counts as lost). A packet far ahead, or
// behind, moves nothing by itself: only a run of packets in order that follows it makes it the new
// base, so a stray packet is dropped, while a device that jumps or restarts its numbering is
// followed (and a long run of "late" packets is such a restart).
class RtpReorder {
public:
    // In-order packets are handed on without a copy; the header is valid during the call only.
    using onPacket = std::function<void(const RtpHeader &rtp)>;
    explicit RtpReorder(onPacket cb, size_t window = 32) : _cb(std::move(cb)), _window(window) {}
    void input(const RtpHeader &rtp);
    // Hands on every waiting packet.
    void flush();
    // Whether packets wait behind a hole (until it is filled or given up as lost).
    bool holding() const { return !_waiting.empty(); }
    uint64_t lost() const { return _lost; }
    uint64_t received() const { return _received; }
    // Percent of expected packets that never came (since the last call).
    float takeLossRate();

private:
    void output(const RtpHeader &rtp);
    // Hands on the lowest waiting packet and those in order behind it.
    void releaseRun();
    // Hands on a packet that is next in order, then those waiting behind it.
    void deliver(const RtpHeader &rtp);
    // A packet far from the expected one: kept as the start (or next) of a run that may become the
    // new base.
    void onFar(const RtpHeader &rtp);
    onPacket _cb;
    size_t _window;
    bool _started = false;
    uint16_t _next = 0;
    // a run of packets far from _next, in order
    std::vector<KeptRtp> _far;
    // keyed by distance from _next
    std::map<uint32_t, KeptRtp> _waiting;
    uint64_t _lost = 0;
    uint64_t _received = 0;
    uint64_t _dup = 0;
    uint64_t _last_lost = 0;
    uint64_t _last_received = 0;
};

} // namespace mediakit
