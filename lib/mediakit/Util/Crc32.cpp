/*
 * Computes the checksum a byte at a time from a table built on first use; empty input gives the
 * initial value.
 */
#include "mediakit/Util/Crc32.h"

#include <array>

namespace mediakit {

namespace {
std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int j = 0; j < 8; ++j) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        t[i] = c;
    }
    return t;
}
} // namespace

uint32_t crc32Mpeg(const uint8_t *data, size_t len) {
    static const auto table = makeTable();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        // One lookup by the top byte replaces eight single-bit steps of makeTable's inner loop.
        crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xff];
    }
    return crc;
}

} // namespace mediakit
