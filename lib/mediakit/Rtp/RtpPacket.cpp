#include "mediakit/Rtp/RtpPacket.h"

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

void RtpTcpFramer::input(const char *data, size_t len) {
    _buf.append(data, len);
    size_t pos = 0;
    while (true) {
        size_t left = _buf.size() - pos;
        auto u = reinterpret_cast<const uint8_t *>(_buf.data() + pos);
        size_t header, size;
        if (left >= 1 && u[0] == '$') {
            if (left < 4) {
                break;
            }
            header = 4;
            size = (size_t(u[2]) << 8) | u[3];
        } else {
            if (left < 2) {
                break;
            }
            header = 2;
            size = (size_t(u[0]) << 8) | u[1];
        }
        if (left < header + size) {
            break;
        }
        if (size) {
            _cb(_buf.data() + pos + header, size);
        }
        pos += header + size;
    }
    _buf.erase(0, pos);
}

void RtpReorder::input(const RtpHeader &rtp) {
    ++_received;
    if (!_started) {
        _started = true;
        _next = rtp.seq;
    }
    uint16_t dist = uint16_t(rtp.seq - _next);
    if (dist >= 0x8000) {
        ++_dup; // older than what went out: late or duplicate
        return;
    }
    if (dist == 0) {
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
        return;
    }
    if (_waiting.count(dist)) {
        ++_dup;
        return;
    }
    _waiting.emplace(dist, KeptRtp(rtp));
    if (_waiting.size() > _window) {
        flush();
    }
}

void RtpReorder::flush() {
    auto waiting = std::move(_waiting);
    _waiting.clear();
    for (auto &kv : waiting) {
        auto rtp = kv.second.header();
        _lost += uint16_t(rtp.seq - _next);
        output(rtp);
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
