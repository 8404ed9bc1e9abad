/*
 * Moves a bit position over bytes it does not own, so they must outlive the reader. The overrun
 * flag is never cleared, so a parser can read several fields and check once at the end. Escaped
 * data has to go through unescapeRbsp first, as the reader takes bytes as they are.
 */
#pragma once
// Reads bits most significant first, with Exp-Golomb codes; reads past the end yield zeros and set
// overrun().

#include <cstddef>
#include <cstdint>
#include <string>

namespace mediakit {

class BitReader {
public:
    BitReader(const uint8_t *data, size_t size) : _data(data), _size(size) {}

    uint32_t read(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) {
            v <<= 1;
            if (_pos >= _size * 8) {
                _overrun = true;
                continue;
            }
            v |= (_data[_pos >> 3] >> (7 - (_pos & 7))) & 1;
            ++_pos;
        }
        return v;
    }
    void skip(size_t bits) { _pos += bits; if (_pos > _size * 8) { _pos = _size * 8; _overrun = true; } }
    // Bits 00101 have two leading zeros, so the value is 3 plus the last two bits (1), which is 4.
    uint32_t ue() {
        int zeros = 0;
        while (read(1) == 0) {
            // The limit of 31 zeros keeps the shift below within 32 bits.
            if (_overrun || ++zeros > 31) {
                _overrun = true;
                return 0;
            }
        }
        return ((1u << zeros) - 1) + read(zeros);
    }
    int32_t se() {
        uint32_t k = ue();
        // Codes 1, 2, 3, 4 become 1, -1, 2, -2.
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    bool overrun() const { return _overrun; }

private:
    const uint8_t *_data;
    size_t _size;
    size_t _pos = 0;
    bool _overrun = false;
};

// Removes emulation-prevention bytes (00 00 03 -> 00 00).
inline std::string unescapeRbsp(const char *p, size_t n) {
    std::string out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = uint8_t(p[i]);
        if (zeros >= 2 && b == 3) {
            // Counting starts afresh, so in 00 00 03 03 only the first 03 goes.
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(char(b));
    }
    return out;
}

} // namespace mediakit
