/*
 * Builds decimal text by hand, without stdio or allocation: digits are collected lowest first,
 * then copied out reversed.
 */
#include "common/signal_safe.h"

void safe_format_long(char* out, long v, int width) {
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    // Negating as unsigned also covers LONG_MIN.
    unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while ((u != 0 || n < width) && n < 20);
    int k = 0;
    if (negative) {
        out[k++] = '-';
    }
    while (n > 0) {
        out[k++] = digits[--n];
    }
    out[k] = '\0';
}
