/*
 * Turns H.264 and H.265 parameter sets into configuration records and back, and rewrites Annex-B
 * access units into length-prefixed form. videoConfigRecord picks the builder by codec id and
 * feeds it the track's stored sets; the parsers walk a record with readUnits and drop everything
 * when it ends early. The records built here announce 4-byte lengths, which is what
 * LengthPrefixedNals::appendTo writes, so the two must change together.
 */
#include "mediakit/Extension/CodecConfig.h"

#include "mediakit/Extension/Annexb.h"
#include "mediakit/Extension/H26x.h"

#include <cstdint>

namespace mediakit {

namespace {
void put16(std::string &b, size_t v) {
    b.push_back(char(v >> 8));
    b.push_back(char(v));
}

// First bytes of a NAL payload with emulation prevention bytes removed.
std::string unescapeHead(const std::string &nal, size_t from, size_t want) {
    // For example 00 00 03 01 comes out as 00 00 01: the 3 is dropped and the zero count starts
    // again. The result is shorter than want when the NAL ends first, so callers must check its
    // size.
    std::string out;
    int zeros = 0;
    for (size_t i = from; i < nal.size() && out.size() < want; ++i) {
        uint8_t c = uint8_t(nal[i]);
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        out.push_back(char(c));
    }
    return out;
}
// count units of a record, each with a 16-bit length; false when the record ends early
bool readUnits(const std::string &r, size_t &pos, size_t count, std::vector<std::string> &out) {
    // On success pos stands just past the last unit, ready for the next count or array header. On
    // failure out still holds the units read so far, which is why callers return a fresh empty
    // vector.
    auto *p = reinterpret_cast<const uint8_t *>(r.data());
    for (size_t i = 0; i < count; ++i) {
        if (pos + 2 > r.size()) return false;
        size_t len = (size_t(p[pos]) << 8) | p[pos + 1];
        pos += 2;
        if (pos + len > r.size()) return false;
        out.emplace_back(r, pos, len);
        pos += len;
    }
    return true;
}
} // namespace

std::string makeAvcConfig(const std::string &sps, const std::string &pps) {
    // Bytes 1 to 3 of the SPS are copied below, so a shorter one yields an empty record.
    if (sps.size() < 4) {
        return {};
    }
    std::string b;
    b.push_back(1);
    b.append(sps, 1, 3); // profile, compatibility, level
    b.push_back(char(0xFF)); // 4-byte NAL lengths
    b.push_back(char(0xE1)); // one SPS
    put16(b, sps.size());
    b += sps;
    b.push_back(1);
    put16(b, pps.size());
    b += pps;
    return b;
}

std::string makeHevcConfig(const std::string &vps, const std::string &sps, const std::string &pps) {
    // general profile_tier_level: 12 bytes after the SPS's first payload byte
    std::string ptl = unescapeHead(sps, 3, 12);
    // The profile fields are picked by fixed offsets, which hold only after unescaping; an SPS too
    // short to fill them gives no record.
    if (ptl.size() < 12) {
        return {};
    }
    std::string b;
    b.push_back(1);
    b.append(ptl, 0, 1);  // profile space, tier, profile idc
    b.append(ptl, 1, 4);  // compatibility flags
    b.append(ptl, 5, 6);  // constraint flags
    b.append(ptl, 11, 1); // level idc
    put16(b, 0xF000);     // min_spatial_segmentation_idc
    b.push_back(char(0xFC)); // parallelism type
    b.push_back(char(0xFD)); // chroma format 4:2:0
    b.push_back(char(0xF8)); // luma bit depth 8
    b.push_back(char(0xF8)); // chroma bit depth 8
    put16(b, 0);             // average frame rate
    b.push_back(char(0x0F)); // constant rate 0, 1 temporal layer, nested, 4-byte lengths
    b.push_back(3);
    const std::string *sets[3] = {&vps, &sps, &pps};
    const int types[3] = {32, 33, 34};
    for (int i = 0; i < 3; ++i) {
        // The top bit marks the array as complete; with the types it gives 0xA0, 0xA1 and 0xA2.
        b.push_back(char(0x80 | types[i]));
        put16(b, 1);
        put16(b, sets[i]->size());
        b += *sets[i];
    }
    return b;
}

std::vector<std::string> parseAvcConfig(const std::string &r) {
    std::vector<std::string> out;
    auto *p = reinterpret_cast<const uint8_t *>(r.data());
    // Byte 5 holds the SPS count, so the first unit starts at 6. The PPS count is a byte of its
    // own after the last SPS.
    size_t n = r.size(), pos = 6;
    if (n < 7 || p[0] != 1) {
        return {};
    }
    for (int kind = 0; kind < 2; ++kind) {
        if (pos >= n) return {};
        size_t count = kind == 0 ? (p[5] & 0x1F) : p[pos++];
        if (!readUnits(r, pos, count, out)) return {};
    }
    return out;
}

std::vector<std::string> parseHevcConfig(const std::string &r) {
    std::vector<std::string> out;
    auto *p = reinterpret_cast<const uint8_t *>(r.data());
    size_t n = r.size(), pos = 23;
    if (n < 23 || p[0] != 1) {
        return {};
    }
    size_t arrays = p[22];
    for (size_t a = 0; a < arrays; ++a) {
        if (pos + 3 > n) return {};
        // The array's type byte at pos is passed over: units of every type are returned.
        size_t count = (size_t(p[pos + 1]) << 8) | p[pos + 2];
        pos += 3;
        if (!readUnits(r, pos, count, out)) return {};
    }
    return out;
}

LengthPrefixedNals::LengthPrefixedNals(const Frame &frame, bool h265) {
    // Only pointers into the frame are kept. A 103-byte unit with a 3-byte start code adds 4 + 100
    // = 104 to _size.
    forEachNal(frame, [&](const char *nal, size_t size, size_t prefix) {
        if (size <= prefix) return;
        uint8_t b = uint8_t(nal[prefix]);
        int type = h265 ? (b >> 1) & 0x3F : b & 0x1F;
        bool skip = h265 ? (type >= 32 && type <= 35) : (type == 7 || type == 8 || type == 9);
        if (skip) return;
        _nals.emplace_back(nal + prefix, size - prefix);
        _size += 4 + size - prefix;
    });
}

void LengthPrefixedNals::appendTo(std::string &out) const {
    out.reserve(out.size() + _size);
    for (auto &[nal, n] : _nals) {
        // Big-endian: a 300-byte unit gets 00 00 01 2C.
        char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        out.append(len, 4).append(nal, n);
    }
}

std::string videoConfigRecord(const Track &track) {
    switch (track.getCodecId()) {
        case CodecH264: {
            // The cast relies on the codec id matching the track's class.
            auto &t = static_cast<const H264Track &>(track);
            return makeAvcConfig(t.getSps(), t.getPps());
        }
        case CodecH265: {
            auto &t = static_cast<const H265Track &>(track);
            return makeHevcConfig(t.getVps(), t.getSps(), t.getPps());
        }
        default:
            return {};
    }
}

} // namespace mediakit
