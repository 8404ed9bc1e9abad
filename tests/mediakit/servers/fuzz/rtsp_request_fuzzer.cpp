// What an RTSP connection carries (messages and interleaved packets), request heads and SDP
// bodies: the splitter, the parser and the SDP reader must refuse bad input with an exception,
// never crash.
#include "mediakit/Rtsp/RtspSplitter.h"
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
        // in two pieces, as a socket would deliver them
        mediakit::RtspSplitter splitter(64 * 1024);
        auto take = [&](const char *bytes, size_t len) {
            splitter.input(bytes, len);
            for (auto piece = splitter.next(parser);
                 piece.kind == mediakit::RtspPiece::Interleaved || piece.kind == mediakit::RtspPiece::Message;
                 piece = splitter.next(parser)) {
            }
        };
        take(p, size / 2);
        take(p + size / 2, size - size / 2);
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
