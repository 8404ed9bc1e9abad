#include "mediakit/Rtp/RtcpPacket.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mediakit::RtcpInfo info;
    if (mediakit::parseRtcp(reinterpret_cast<const char *>(data), size, info)) {
        // every report block read lies inside the datagram
        if (info.blocks.size() * 24 > size) {
            abort();
        }
    }
    return 0;
}
