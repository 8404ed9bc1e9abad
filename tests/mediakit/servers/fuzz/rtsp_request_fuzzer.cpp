// RTSP request heads and interleaved SDP bodies: the parser and the SDP reader must refuse bad
// input with an exception, never crash.
#include "mediakit/Server/Parser.h"
#include "mediakit/Rtsp/Sdp.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mediakit::Parser parser;
    const char *p = reinterpret_cast<const char *>(data);
    try {
        size_t head = parser.parse(p, size);
        if (head && head <= size) {
            (void)parser["CSeq"];
            (void)parser.getUrlArgs();
            mediakit::parseSdp(std::string(p + head, size - head));
        }
    } catch (const std::invalid_argument &) {
    }
    try {
        for (auto &t : mediakit::parseSdp(std::string(p, size))) {
            t.paramSets();
            t.aacConfig();
        }
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
