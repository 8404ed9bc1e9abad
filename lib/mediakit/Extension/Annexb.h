#pragma once
// Annex-B byte streams: start codes and NAL unit splitting.

#include <cstddef>
#include <functional>

namespace mediakit {

// Finds the next start code (00 00 01 or 00 00 00 01) in [ptr, end); returns end when there is none.
const char *findNalStart(const char *ptr, const char *end, size_t *prefix_len);

// Calls cb(nal_with_start_code, size, prefix_len) for every NAL unit. Bytes before the first start
// code are handed over as one unit with prefix 0. Trailing zero bytes of a unit belong to the next
// start code and are not part of the unit.
void splitH264(const char *ptr, size_t len, const std::function<void(const char *, size_t, size_t)> &cb);

} // namespace mediakit
