/*
 * Alters frames and RTP packets so that one chosen thing goes wrong while the media time lies
 * inside a window. setTime has to come first, since it sets the clock that active() compares and
 * the count of windows entered that the lasting kinds multiply by. frame() then works on codec
 * data before packing, and packet() works on the finished RTP packet, handing PS fields to psPack
 * and header fields to rtpHeader. For the length kind, packet() only raises a flag just before it
 * calls send, and the next tcpLength() uses it up, so the length must be asked for from within
 * send or later.
 */
#include "Damage.h"

#include "mediakit/Extension/Annexb.h"

#include <algorithm>
#include <stdexcept>

using namespace mediakit;

namespace gbdevice {

namespace {

// Big-endian read. The uint8_t casts stop a char above 0x7f from being sign-extended into the high
// bits. There is no bounds check, so callers make sure that pos + 1 is inside the string.
uint16_t get16(const std::string &s, size_t pos) {
    return uint16_t((uint8_t(s[pos]) << 8) | uint8_t(s[pos + 1]));
}
void put16(std::string &s, size_t pos, uint16_t v) {
    s[pos] = char(v >> 8);
    s[pos + 1] = char(v & 0xff);
}
uint32_t get32(const std::string &s, size_t pos) {
    return (uint32_t(get16(s, pos)) << 16) | get16(s, pos + 2);
}
void put32(std::string &s, size_t pos, uint32_t v) {
    put16(s, pos, uint16_t(v >> 16));
    put16(s, pos + 2, uint16_t(v & 0xffff));
}

// A PES time stamp (5 bytes, marker bits kept) moved by delta at 90 kHz, modulo 2^33.
void addStamp(std::string &s, size_t pos, uint64_t delta) {
    auto u = [&](size_t i) { return uint64_t(uint8_t(s[pos + i])); };
    // The 33 bits are spread as 3, 8, 7, 8 and 7 over the five bytes, with marker bits between
    // them, so each byte is masked and shifted to its own place: byte 0 gives bits 32 to 30, byte
    // 4 gives bits 6 to 0.
    uint64_t v = ((u(0) & 0x0e) << 29) | (u(1) << 22) | ((u(2) & 0xfe) << 14) | (u(3) << 7) | (u(4) >> 1);
    v = (v + delta) & 0x1ffffffffull;
    // The mask 0xf1 keeps the four prefix bits, which tell PTS from DTS, and the marker in bit 0.
    // Bytes 2 and 4 get their marker back through the 0x01.
    s[pos] = char((uint8_t(s[pos]) & 0xf1) | ((v >> 29) & 0x0e));
    s[pos + 1] = char((v >> 22) & 0xff);
    s[pos + 2] = char(((v >> 14) & 0xfe) | 0x01);
    s[pos + 3] = char((v >> 7) & 0xff);
    s[pos + 4] = char(((v << 1) & 0xfe) | 0x01);
}

// 324,000,000 ticks. It fits in 32 bits, but 14 steps do not, so the RTP stamp wraps there while
// the 33-bit PES stamp goes on.
constexpr uint64_t kHour90k = 3600ull * 90000;
// 65535 less 20 bytes of IPv4 header and 8 of UDP header.
constexpr size_t kMaxUdpPayload = 65507;

// These names are the strings that the code below compares with, and the constructor accepts no
// others. An entry without a matching branch would pass all media unchanged.
const std::vector<std::pair<std::string, std::string>> kKinds = {
    {"seq-stray", "one packet far ahead in sequence (another sender's, a damaged header), then one lost"},
    {"seq-restart", "sequence numbers jump by 30000 and go on from there"},
    {"ts-jump", "RTP time stamps jump by one hour and go on from there"},
    {"ssrc-change", "the SSRC changes and stays changed (a device restarting)"},
    {"other-sender", "a second sender with its own SSRC and sequence numbers on the same port"},
    {"rtp-version", "RTP version 1"},
    {"csrc-count", "CSRC count 15 without CSRCs"},
    {"extension", "a header extension whose length runs past the packet"},
    {"padding", "a padding count that eats the payload"},
    {"payload-type", "payload type 98 (H.264) on PS packets"},
    {"oversize", "packets filled up to the largest UDP payload"},
    {"tcp-length", "one RFC 4571 length 100 bytes too long (TCP only)"},
    {"pack-stuffing", "pack stuffing length 7 without stuffing"},
    {"system-header-length", "system header length 65535"},
    {"psm-length", "stream map length 65535"},
    {"psm-info-length", "stream map program info length 65535"},
    {"psm-es-length", "stream map elementary stream map length 65535"},
    {"psm-type", "stream map video type swapped between H.264 and H.265"},
    {"psm-stream-id", "stream map video stream id changed"},
    {"pes-length", "PES packet length 65535"},
    {"pes-header-length", "PES header data length 255"},
    {"pts-jump", "PES time stamps jump by one hour and go on from there"},
    {"nal-type", "NAL unit types set to an unspecified type"},
    {"sps", "sequence parameter sets cut short"},
    {"pps", "picture parameter sets cut to their header"},
    {"vps", "video parameter sets cut to their header (H.265)"},
    {"idr", "key picture slices cut to their NAL header"},
    {"adts-length", "ADTS frame length 200 bytes too long"},
    {"adts-rate", "ADTS sampling frequency index 15 (reserved)"},
};

} // namespace

const std::vector<std::pair<std::string, std::string>> &Damage::kinds() {
    return kKinds;
}

Damage::Damage(const std::string &kind, std::vector<uint64_t> windows, uint64_t span_ms, unsigned seed)
    : _kind(kind), _windows(std::move(windows)), _span(span_ms), _rng(seed) {
    if (!_kind.empty() && std::none_of(kKinds.begin(), kKinds.end(), [&](auto &k) { return k.first == _kind; })) {
        throw std::invalid_argument("unknown damage kind " + _kind);
    }
    // With sorted starts the highest matching index in packet() is the window that began last,
    // also where windows overlap.
    std::sort(_windows.begin(), _windows.end());
    // Drawn from the seeded generator, so the same seed gives the same second sender.
    _other_seq = uint16_t(_rng());
}

void Damage::setTime(uint64_t ms) {
    _now = ms;
    // Windows that have ended still count, which makes the lasting kinds last: with windows at
    // 1000 and 5000, time 6000 gives 2 steps.
    _steps = int(std::count_if(_windows.begin(), _windows.end(), [&](uint64_t w) { return w <= _now; }));
}

// Tests for a prefix at position 0. "pts-jump" is left out on purpose of the branch it controls:
// packet() has already moved those stamps, and a second psPack call would move them twice.
bool Damage::isPsKind() const {
    for (auto prefix : {"pack-", "system-", "psm-", "pes-"}) {
        if (_kind.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The end is exclusive: a window at 1000 with a span of 500 covers 1000 to 1499. A span of 0 is
// never active, yet setTime still counts its step.
bool Damage::active() const {
    return std::any_of(_windows.begin(), _windows.end(), [&](uint64_t w) { return _now >= w && _now < w + _span; });
}

// Returns the caller's own pointer when nothing changes and builds a new frame otherwise, so the
// input is never written to.
Frame::Ptr Damage::frame(const Frame::Ptr &frame) {
    if (!active()) {
        return frame;
    }
    auto codec = frame->getCodecId();
    std::string out;
    if (codec == CodecAAC) {
        if (frame->size() < 7 || (_kind != "adts-length" && _kind != "adts-rate")) {
            return frame;
        }
        out.assign(frame->data(), frame->size());
        if (_kind == "adts-length") {
            // The 13-bit length lies in the low 2 bits of byte 3, all of byte 4 and the top 3 bits
            // of byte 5. A length of 371 becomes 571, so byte 4 goes from 46 to 71; the cap 0x1fff
            // keeps the sum within 13 bits.
            size_t len = ((size_t(uint8_t(out[3])) & 0x03) << 11) | (size_t(uint8_t(out[4])) << 3) | (uint8_t(out[5]) >> 5);
            len = std::min<size_t>(len + 200, 0x1fff);
            out[3] = char((uint8_t(out[3]) & 0xfc) | (len >> 11));
            out[4] = char((len >> 3) & 0xff);
            out[5] = char((uint8_t(out[5]) & 0x1f) | ((len & 0x07) << 5));
        } else {
            // Bits 5 to 2 hold the frequency index; setting all four gives 15.
            out[2] = char(uint8_t(out[2]) | 0x3c);
        }
    } else if (codec == CodecH264 || codec == CodecH265) {
        bool h265 = codec == CodecH265;
        bool changed = false;
        forEachNal(frame->data(), frame->size(), [&](const char *p, size_t n, size_t prefix) {
            std::string nal(p + prefix, n - prefix);
            // H.265 keeps the type in bits 6 to 1 of a two-byte header, H.264 in the low 5 bits of
            // a one-byte header. The lengths kept below follow from these header sizes.
            int type = h265 ? (uint8_t(nal[0]) >> 1) & 0x3f : uint8_t(nal[0]) & 0x1f;
            size_t keep = nal.size();
            if (_kind == "nal-type") {
                // Only the type bits change, to 48 for H.265 and 0 for H.264; the other bits of
                // the byte stay.
                nal[0] = h265 ? char((uint8_t(nal[0]) & 0x81) | (48 << 1)) : char(uint8_t(nal[0]) & 0xe0);
                changed = true;
            } else if (_kind == "sps" && type == (h265 ? 33 : 7)) {
                keep = h265 ? 5 : 3;
            } else if (_kind == "pps" && type == (h265 ? 34 : 8)) {
                keep = h265 ? 2 : 1;
            } else if (_kind == "vps" && h265 && type == 32) {
                keep = 2;
            } else if (_kind == "idr" && (h265 ? (type >= 16 && type <= 21) : type == 5)) {
                // H.265 types 16 to 21 are the random access pictures, so BLA and CRA slices are
                // cut as well as IDR ones.
                keep = h265 ? 2 : 1;
            }
            // A unit already as short as the limit stays as it is; resize would otherwise pad it
            // with zeros.
            if (keep < nal.size()) {
                nal.resize(keep);
                changed = true;
            }
            // The explicit 4 is needed because the literal starts with zero bytes, where a plain C
            // string would end.
            out.append("\x00\x00\x00\x01", 4).append(nal);
        });
        if (!changed) {
            return frame;
        }
    } else {
        return frame;
    }
    auto copy = FrameImp::create(codec, std::move(out), frame->dts(), frame->pts(), frame->prefixSize());
    // Takes over the original's key flag, whatever has become of the slices inside.
    std::static_pointer_cast<FrameImp>(copy)->_key = frame->keyFrame();
    return copy;
}

// Calls send once, or twice for "other-sender". Twelve bytes is the fixed RTP header, so anything
// shorter has no complete fields to change and goes out as it came.
void Damage::packet(std::string pkt, bool first_of_pack, const std::function<void(const std::string &)> &send) {
    if (_kind.empty() || pkt.size() < 12) {
        send(pkt);
        return;
    }
    // changes that stay, one step more at each window
    if (_steps) {
        if (_kind == "seq-restart") {
            // The cast wraps modulo 65536: 50000 at step 1 becomes 14464.
            put16(pkt, 2, uint16_t(get16(pkt, 2) + 30000 * _steps));
        } else if (_kind == "ts-jump") {
            put32(pkt, 4, uint32_t(get32(pkt, 4) + uint32_t(kHour90k * uint64_t(_steps))));
        } else if (_kind == "ssrc-change") {
            put32(pkt, 8, get32(pkt, 8) + 0x1000u * uint32_t(_steps));
        } else if (_kind == "pts-jump" && first_of_pack) {
            psPack(pkt);
        }
    }
    if (!active()) {
        send(pkt);
        return;
    }
    int window = 0;
    for (size_t i = 0; i < _windows.size(); ++i) {
        if (_now >= _windows[i] && _now < _windows[i] + _span) {
            window = int(i);
        }
    }
    // Only the kinds that act once per window store the index in _done; for them the later packets
    // of that window pass unchanged.
    bool once = window != _done;
    if (_kind == "seq-stray") {
        if (once) {
            _done = window;
            // The copy goes out in place of the packet, leaving a gap at the packet's own sequence
            // number.
            auto stray = pkt;
            put16(stray, 2, uint16_t(get16(pkt, 2) + 10000));
            send(stray);
            return; // and this one is lost
        }
    } else if (_kind == "other-sender") {
        auto other = pkt;
        put16(other, 2, _other_seq++);
        // XOR with a non-zero constant can never give the real SSRC back. The copy keeps payload
        // and time stamp and goes out ahead of the real packet.
        put32(other, 8, get32(pkt, 8) ^ 0x5a5a5a5a);
        send(other);
    } else if (_kind == "oversize") {
        while (pkt.size() < kMaxUdpPayload) {
            // Fill bytes are 0x80 or more, so they contain no zero and cannot form a start code.
            pkt.push_back(char(0x80 | (_rng() & 0x7f)));
        }
    } else if (_kind == "tcp-length") {
        if (once) {
            _done = window;
            _drop_next = true;
        }
    } else if (isPsKind()) {
        if (first_of_pack) {
            psPack(pkt);
        }
    } else {
        rtpHeader(pkt);
    }
    send(pkt);
}

// Changes only the announced length, not the data: 1400 is announced as 1500, once.
size_t Damage::tcpLength(size_t n) {
    if (_drop_next) {
        _drop_next = false;
        return n + 100;
    }
    return n;
}

void Damage::rtpHeader(std::string &pkt) {
    if (_kind == "rtp-version") {
        pkt[0] = char((uint8_t(pkt[0]) & 0x3f) | 0x40);
    } else if (_kind == "csrc-count") {
        pkt[0] = char(uint8_t(pkt[0]) | 0x0f);
    } else if (_kind == "extension") {
        pkt[0] = char(uint8_t(pkt[0]) | 0x10);
        // The length counts 32-bit words, so 0xffff claims 262140 bytes, more than a packet can
        // hold. The explicit 4 fixes the number of bytes inserted.
        pkt.insert(12, "\xbe\xde\xff\xff", 4);
    } else if (_kind == "padding") {
        pkt[0] = char(uint8_t(pkt[0]) | 0x20);
        // The last byte counts the padding including itself, so this one added byte also claims
        // 199 bytes before it.
        pkt.push_back(char(200));
    } else if (_kind == "payload-type") {
        pkt[1] = char((uint8_t(pkt[1]) & 0x80) | 98);
    }
}

// Expects the pack right after a 12-byte RTP header and does nothing without the pack start code.
// It then walks the units behind the 14-byte pack header, as far as their headers lie in this
// packet.
void Damage::psPack(std::string &pkt) {
    size_t p = 12;
    if (pkt.size() < p + 14 || get32(pkt, p) != 0x000001ba) {
        return;
    }
    if (_kind == "pack-stuffing") {
        pkt[p + 13] = char(uint8_t(pkt[p + 13]) | 0x07);
        return;
    }
    size_t pos = p + 14 + (uint8_t(pkt[p + 13]) & 0x07);
    // Nine bytes cover everything up to the PES header length at pos + 8; deeper reads have their
    // own checks.
    while (pos + 9 <= pkt.size() && get16(pkt, pos) == 0 && uint8_t(pkt[pos + 2]) == 1) {
        uint8_t code = uint8_t(pkt[pos + 3]);
        // The length field does not count the 6 bytes up to its own end. Adding them also means
        // that the walk always moves forward.
        size_t len = 6 + get16(pkt, pos + 4);
        if (code == 0xbb && _kind == "system-header-length") {
            put16(pkt, pos + 4, 0xffff);
            return;
        }
        if (code == 0xbc && pos + 16 <= pkt.size()) {
            size_t info = get16(pkt, pos + 8);
            // The elementary stream map length follows the program info, whose size varies; the
            // first entry starts two bytes after it.
            size_t es = pos + 10 + info;
            if (_kind == "psm-length") {
                put16(pkt, pos + 4, 0xffff);
                return;
            }
            if (_kind == "psm-info-length") {
                put16(pkt, pos + 8, 0xffff);
                return;
            }
            if (_kind == "psm-es-length" && es + 2 <= pkt.size()) {
                put16(pkt, es, 0xffff);
                return;
            }
            // the first entry is the video stream
            if (es + 6 <= pkt.size() && (_kind == "psm-type" || _kind == "psm-stream-id")) {
                if (_kind == "psm-type") {
                    pkt[es + 2] = uint8_t(pkt[es + 2]) == 0x24 ? char(0x1b) : char(0x24);
                } else {
                    pkt[es + 3] = char(uint8_t(pkt[es + 3]) ^ 0x01);
                }
                return;
            }
        }
        // Audio ids 0xc0 to 0xdf and video ids 0xe0 to 0xef.
        if (code >= 0xc0 && code <= 0xef) {
            if (_kind == "pes-length") {
                put16(pkt, pos + 4, 0xffff);
                return;
            }
            if (_kind == "pes-header-length") {
                pkt[pos + 8] = char(0xff);
                return;
            }
            // The flags at pos + 7 announce a PTS (0x80) and a DTS behind it (0x40), 5 bytes each.
            // Both move by the same delta, so their distance stays. This kind does not return, so
            // further PES headers in the packet are moved too.
            if (_kind == "pts-jump" && (uint8_t(pkt[pos + 7]) & 0x80) && pos + 14 <= pkt.size()) {
                uint64_t delta = kHour90k * uint64_t(_steps);
                addStamp(pkt, pos + 9, delta);
                if ((uint8_t(pkt[pos + 7]) & 0x40) && pos + 19 <= pkt.size()) {
                    addStamp(pkt, pos + 14, delta);
                }
            }
        }
        pos += len;
    }
}

} // namespace gbdevice
