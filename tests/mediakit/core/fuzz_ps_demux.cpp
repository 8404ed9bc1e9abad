/*
 * Feeds arbitrary bytes to one PsDemuxer in chunks of 1 to 64 bytes and then flushes it; the
 * callback just reads each frame's size, so a crash is the failure.
 */
#include "mediakit/Ps/PsDemuxer.h"

#include <cstdint>
#include <cstddef>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mediakit::PsDemuxer demuxer;
    size_t frames = 0;
    demuxer.setOnFrame([&](const mediakit::Frame::Ptr &f) { frames += f->size() ? 1 : 0; });
    // first byte chooses how the input is cut
    size_t step = size ? 1 + data[0] % 64 : 1;
    for (size_t pos = 0; pos < size; pos += step) {
        demuxer.input(reinterpret_cast<const char *>(data) + pos, std::min(step, size - pos));
    }
    demuxer.flush();
    return 0;
}
