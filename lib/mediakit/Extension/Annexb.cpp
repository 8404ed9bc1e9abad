#include "mediakit/Extension/Annexb.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mediakit {

namespace {

// q is the first zero of 00 00 01; a zero in front of it makes the four-byte form.
const char *startAt(const char *ptr, const char *q, size_t *prefix_len) {
    bool four = q > ptr && q[-1] == 0;
    if (prefix_len) {
        *prefix_len = four ? 4 : 3;
    }
    return four ? q - 1 : q;
}

} // namespace

const char *findNalStart(const char *ptr, const char *end, size_t *prefix_len) {
    const char *p = ptr;
#if defined(__SSE2__)
    // Sixteen places at a time: a start code can begin only where two zero bytes follow each
    // other, which coded data seldom has.
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 18) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
        auto pairs = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, zero), _mm_cmpeq_epi8(next, zero))));
        for (; pairs; pairs &= pairs - 1) {
            const char *q = p + __builtin_ctz(pairs);
            if (q[2] == 1) {
                return startAt(ptr, q, prefix_len);
            }
        }
        p += 16;
    }
#endif
    while (end - p >= 3) {
        auto q = static_cast<const char *>(memchr(p + 2, 1, size_t(end - p - 2)));
        if (!q) {
            break;
        }
        if (q[-1] == 0 && q[-2] == 0) {
            return startAt(ptr, q - 2, prefix_len);
        }
        p = q - 1;
    }
    return end;
}

void splitH264(const char *ptr, size_t len, const std::function<void(const char *, size_t, size_t)> &cb) {
    forEachNal(ptr, len, cb);
}

} // namespace mediakit
