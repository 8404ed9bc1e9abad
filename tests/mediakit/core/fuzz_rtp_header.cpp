/*
 * Parses the whole input as one RTP packet and aborts if an accepted header describes a payload
 * reaching outside the input.
 */
#include "mediakit/Rtp/RtpPacket.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mediakit::RtpHeader rtp;
    auto p = reinterpret_cast<const char *>(data);
    if (mediakit::parseRtp(p, size, rtp)) {
        // the payload lies inside the packet
        if (rtp.payload < p || rtp.payload + rtp.payload_size > p + size) {
            abort();
        }
    }
    return 0;
}
