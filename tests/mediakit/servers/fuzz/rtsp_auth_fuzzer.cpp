// RTSP Authorization headers: any text parses or is refused, and a parsed one is checked without
// fault; a Basic header never proves an empty password.
#include "mediakit/Rtsp/RtspAuth.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string header(reinterpret_cast<const char *>(data), size);
    mediakit::RtspCredentials cred;
    if (!mediakit::parseRtspAuthorization(header, cred)) return 0;
    if (mediakit::checkRtspCredentials(cred, "realm", "DESCRIBE", false, "")) abort();
    (void)mediakit::checkRtspCredentials(cred, "realm", "DESCRIBE", size % 2 == 0, "secret");
    return 0;
}
