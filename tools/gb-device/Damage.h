#pragma once
// Damage of one kind, applied within windows of media time, to test how a receiver survives it.
// Each kind sets one field of one layer wrong (RTP, the RFC 4571 length, MPEG-PS, the codecs) or
// breaks the sequence of packets; the media outside the windows stays good.

#include "mediakit/Extension/Frame.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace gbdevice {

class Damage {
public:
    // The kinds, one line each: name and what it does.
    static const std::vector<std::pair<std::string, std::string>> &kinds();

    // kind "" damages nothing. windows: media times (ms) where damage starts; each lasts span_ms.
    // Throws std::invalid_argument for an unknown kind.
    Damage(const std::string &kind, std::vector<uint64_t> windows, uint64_t span_ms, unsigned seed);

    // Media time of the frame about to be sent; the packets that follow belong to it.
    void setTime(uint64_t ms);
    // A frame before it is packed: the same frame, or a damaged copy.
    mediakit::Frame::Ptr frame(const mediakit::Frame::Ptr &frame);
    // One RTP packet (first_of_pack: its payload starts a PS pack); sends what goes out instead.
    void packet(std::string pkt, bool first_of_pack, const std::function<void(const std::string &)> &send);
    // The RFC 4571 length to put before a packet of size n on TCP.
    size_t tcpLength(size_t n);

private:
    bool active() const;
    // kinds that damage the PS pack at the front of a packet
    bool isPsKind() const;
    void psPack(std::string &pkt);
    void rtpHeader(std::string &pkt);

    std::string _kind;
    std::vector<uint64_t> _windows;
    uint64_t _span;
    std::mt19937 _rng;
    uint64_t _now = 0;
    // index of the window damaged last, for kinds that act once per window
    int _done = -1;
    bool _drop_next = false;
    // persistent changes, one step per window entered
    int _steps = 0;
    uint16_t _other_seq = 0;
};

} // namespace gbdevice
