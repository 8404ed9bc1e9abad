#pragma once
// Annex-B byte streams: start codes and NAL unit splitting.

#include "mediakit/Extension/Frame.h"

#include <cstddef>
#include <functional>

namespace mediakit {

// Finds the next start code (00 00 01 or 00 00 00 01) in [ptr, end); returns end when there is none.
const char *findNalStart(const char *ptr, const char *end, size_t *prefix_len);

// Calls cb(nal_with_start_code, size, prefix_len) for every NAL unit. Bytes before the first start
// code are handed over as one unit with prefix 0. Trailing zero bytes of a unit belong to the next
// start code and are not part of the unit.
void splitH264(const char *ptr, size_t len, const std::function<void(const char *, size_t, size_t)> &cb);

// splitH264 for hot paths: the callback is called directly, not through std::function.
template <typename Callback>
void forEachNal(const char *ptr, size_t len, Callback &&cb) {
    const char *end = ptr + len;
    size_t prefix = 0;
    const char *start = findNalStart(ptr, end, &prefix);
    if (start != ptr) {
        // bytes in front of the first start code
        size_t n = size_t(start - ptr);
        while (n && ptr[n - 1] == 0) {
            --n;
        }
        if (n) {
            cb(ptr, n, size_t(0));
        }
    }
    while (start < end) {
        size_t next_prefix = 0;
        const char *next = findNalStart(start + prefix, end, &next_prefix);
        size_t n = size_t(next - start);
        while (n > prefix && start[n - 1] == 0) {
            --n;
        }
        if (n > prefix) {
            cb(start, n, prefix);
        }
        start = next;
        prefix = next_prefix;
    }
}

// forEachNal over a frame's units, taken from its NAL index when it has one.
template <typename Callback>
void forEachNal(const Frame &frame, Callback &&cb) {
    if (auto index = frame.nalIndex()) {
        for (size_t i = 0; i < index->count; ++i) {
            size_t end = i + 1 < index->count ? index->starts[i + 1] : frame.size();
            cb(frame.data() + index->starts[i], end - index->starts[i], size_t(4));
        }
        return;
    }
    forEachNal(frame.data(), frame.size(), cb);
}

} // namespace mediakit
