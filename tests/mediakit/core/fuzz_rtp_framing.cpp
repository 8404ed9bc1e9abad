/*
 * Pushes arbitrary bytes through an RtpTcpFramer in pieces of 1 to 17 bytes and aborts when a
 * packet is empty, exceeds 65535 bytes, or the packets together outgrow the input.
 */
#include "mediakit/Rtp/RtpPacket.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t total = 0;
    mediakit::RtpTcpFramer framer([&](const char *, size_t n) {
        if (!n || n > 65535) {
            abort();
        }
        total += n;
    });
    size_t step = size ? 1 + data[0] % 17 : 1;
    for (size_t pos = 0; pos < size; pos += step) {
        framer.input(reinterpret_cast<const char *>(data) + pos, std::min(step, size - pos));
    }
    if (total > size) {
        abort();
    }
    return 0;
}
