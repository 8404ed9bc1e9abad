#include "mediakit/Rtp/RtpPacket.h"

#include <algorithm>

namespace mediakit {

bool parseRtp(const char *data, size_t len, RtpHeader &out) {
    auto u = reinterpret_cast<const uint8_t *>(data);
    if (len < 12 || (u[0] >> 6) != 2) {
        return false;
    }
    uint8_t pt = u[1] & 0x7f;
    if (u[1] >= 200 && u[1] <= 204) {
        return false; // RTCP
    }
    size_t pos = 12 + 4 * size_t(u[0] & 0x0f);
    if (u[0] & 0x10) {
        if (pos + 4 > len) {
            return false;
        }
        pos += 4 + 4 * ((size_t(u[pos + 2]) << 8) | u[pos + 3]);
    }
    size_t end = len;
    if (u[0] & 0x20) {
        size_t pad = u[len - 1];
        if (!pad || pad > len) {
            return false;
        }
        end -= pad;
    }
    if (pos > end) {
        return false;
    }
    out.pt = pt;
    out.marker = u[1] & 0x80;
    out.seq = uint16_t((u[2] << 8) | u[3]);
    out.stamp = (uint32_t(u[4]) << 24) | (uint32_t(u[5]) << 16) | (uint32_t(u[6]) << 8) | u[7];
    out.ssrc = (uint32_t(u[8]) << 24) | (uint32_t(u[9]) << 16) | (uint32_t(u[10]) << 8) | u[11];
    out.payload = data + pos;
    out.payload_size = end - pos;
    out.size = len;
    return true;
}

void appendRtpHeader(std::string &out, uint8_t pt, bool marker, uint16_t seq, uint32_t stamp, uint32_t ssrc) {
    out.push_back(char(0x80));
    out.push_back(char((marker ? 0x80 : 0) | (pt & 0x7f)));
    out.push_back(char(seq >> 8));
    out.push_back(char(seq & 0xff));
    for (int i = 3; i >= 0; --i) {
        out.push_back(char((stamp >> (8 * i)) & 0xff));
    }
    for (int i = 3; i >= 0; --i) {
        out.push_back(char((ssrc >> (8 * i)) & 0xff));
    }
}

namespace {
constexpr size_t kRtpHeader = 12;
// a run this long makes a far packet the new base
constexpr size_t kNewBaseRun = 8;
// ahead by this many windows: a jump, not reordering
constexpr size_t kFarAhead = 8;
// a gap larger than this is a discontinuity, not loss
constexpr uint16_t kMaxCountedGap = 1000;

uint32_t ssrcOf(const uint8_t *pkt) {
    return (uint32_t(pkt[8]) << 24) | (uint32_t(pkt[9]) << 16) | (uint32_t(pkt[10]) << 8) | pkt[11];
}
} // namespace

int RtpTcpFramer::frameAt(size_t pos, size_t &header, size_t &size) const {
    size_t left = _buf.size() - pos;
    auto u = reinterpret_cast<const uint8_t *>(_buf.data() + pos);
    if (left >= 1 && u[0] == '$') {
        if (left < 4) {
            return 0;
        }
        header = 4;
        size = (size_t(u[2]) << 8) | u[3];
    } else {
        if (left < 2) {
            return 0;
        }
        header = 2;
        size = (size_t(u[0]) << 8) | u[1];
    }
    if (!size) {
        return 1;  // an empty frame: skipped
    }
    if (left < header + 1) {
        return 0;
    }
    // RTP and RTCP both begin with version 2
    return size >= 4 && (u[header] & 0xc0) == 0x80 ? 1 : -1;
}

void RtpTcpFramer::input(const char *data, size_t len) {
    _buf.append(data, len);
    size_t pos = 0;
    if (_lost_sync && !resync(pos)) {
        return;
    }
    while (pos < _buf.size()) {
        size_t header = 0, size = 0;
        int found = frameAt(pos, header, size);
        if (found == 0) {
            break;
        }
        if (found > 0 && _has_ssrc && size > std::max<size_t>(2 * _largest, 2048)) {
            // a length far beyond what this peer sends: believed only for a packet of its SSRC (the
            // connection's first frame is taken as it comes: nothing is known of the peer yet)
            if (_buf.size() - pos < header + kRtpHeader) {
                break;
            }
            if (ssrcOf(reinterpret_cast<const uint8_t *>(_buf.data() + pos + header)) != _ssrc) {
                found = -1;
            }
        }
        if (found < 0) {
            _lost_sync = true;
            _buf.erase(0, pos);
            pos = 0;
            if (!resync(pos)) {
                return;
            }
            continue;
        }
        if (_buf.size() - pos < header + size) {
            break;
        }
        if (size) {
            if (size >= kRtpHeader) {
                _largest = std::max(_largest, size);
                _ssrc = ssrcOf(reinterpret_cast<const uint8_t *>(_buf.data() + pos + header));
                _has_ssrc = true;
            }
            _cb(_buf.data() + pos + header, size);
        }
        pos += header + size;
    }
    _buf.erase(0, pos);
}

bool RtpTcpFramer::resync(size_t &pos) {
    // the framing is back where a packet is followed by another of the same SSRC
    for (size_t p = pos; p + 2 <= _buf.size(); ++p) {
        size_t header = 0, size = 0, header2 = 0, size2 = 0;
        if (frameAt(p, header, size) <= 0 || size < kRtpHeader || _buf.size() < p + header + size) {
            continue;
        }
        size_t next = p + header + size;
        if (frameAt(next, header2, size2) <= 0 || size2 < kRtpHeader || _buf.size() < next + header2 + kRtpHeader) {
            continue;
        }
        uint32_t ssrc = ssrcOf(reinterpret_cast<const uint8_t *>(_buf.data() + p + header));
        if (ssrc == ssrcOf(reinterpret_cast<const uint8_t *>(_buf.data() + next + header2))) {
            _skipped += p - pos;
            pos = p;
            _lost_sync = false;
            // the peer's SSRC from now on: its packets are believed whatever their length (a packet
            // found here and then refused for its length would be found again, for ever)
            _ssrc = ssrc;
            _has_ssrc = true;
            return true;
        }
    }
    // not found yet: keep what a frame that begins in the tail may still need
    constexpr size_t kLongestFrame = 4 + 65535 + 4 + kRtpHeader;
    size_t keep = std::max(pos, _buf.size() > kLongestFrame ? _buf.size() - kLongestFrame : size_t(0));
    _skipped += keep - pos;
    _buf.erase(0, keep);
    return false;
}

void RtpReorder::input(const RtpHeader &rtp) {
    ++_received;
    if (!_started) {
        _started = true;
        _next = rtp.seq;
    }
    uint16_t dist = uint16_t(rtp.seq - _next);
    // behind what went out (late, duplicate, or a restart of the numbering) or far ahead
    if (dist >= 0x8000 || dist >= kFarAhead * _window) {
        _dup += dist >= 0x8000 ? 1 : 0;
        onFar(rtp);
        return;
    }
    _far.clear();  // a packet in order ends a run of strays
    if (dist == 0) {
        deliver(rtp);
        return;
    }
    if (_waiting.count(dist)) {
        ++_dup;
        return;
    }
    _waiting.emplace(dist, KeptRtp(rtp));
    if (_waiting.size() > _window) {
        releaseRun();
    }
}

void RtpReorder::deliver(const RtpHeader &rtp) {
    output(rtp);
    // hand on what waited behind it
    while (!_waiting.empty()) {
        auto it = _waiting.begin();
        if (uint16_t(it->second.seq() - _next) != 0) {
            break;
        }
        auto kept = std::move(it->second);
        _waiting.erase(it);
        output(kept.header());
    }
    // re-key by the new distance
    if (!_waiting.empty()) {
        std::map<uint32_t, KeptRtp> rekeyed;
        for (auto &kv : _waiting) {
            rekeyed.emplace(uint16_t(kv.second.seq() - _next), std::move(kv.second));
        }
        _waiting.swap(rekeyed);
    }
}

void RtpReorder::onFar(const RtpHeader &rtp) {
    if (!_far.empty() && uint16_t(_far.back().seq() + 1) != rtp.seq) {
        _far.clear();
    }
    _far.emplace_back(rtp);
    if (_far.size() < kNewBaseRun) {
        return;
    }
    // a new base: what waited goes out first, then the run
    flush();
    auto run = std::move(_far);
    _far.clear();
    uint16_t gap = uint16_t(run.front().seq() - _next);
    if (gap < kMaxCountedGap) {
        _lost += gap;
    }
    for (auto &kept : run) {
        output(kept.header());
    }
}

void RtpReorder::releaseRun() {
    auto first = _waiting.begin();
    _lost += first->first;
    auto kept = std::move(first->second);
    _waiting.erase(first);
    deliver(kept.header());
}

void RtpReorder::flush() {
    auto waiting = std::move(_waiting);
    _waiting.clear();
    for (auto &kv : waiting) {
        _lost += uint16_t(kv.second.seq() - _next);
        output(kv.second.header());
    }
}

void RtpReorder::output(const RtpHeader &rtp) {
    _next = uint16_t(rtp.seq + 1);
    _cb(rtp);
}

float RtpReorder::takeLossRate() {
    uint64_t lost = _lost - _last_lost;
    uint64_t got = _received - _last_received;
    _last_lost = _lost;
    _last_received = _received;
    if (!lost) {
        return 0;
    }
    return float(double(lost) * 100.0 / double(lost + got));
}

} // namespace mediakit
