// An HTTP-FLV body: the tag reader either refuses the stream or hands on tags no longer than its
// limit, whatever the cut; the FLV demuxer takes every tag without crashing.
#include "mediakit/Flv/FlvDemuxer.h"
#include "mediakit/Http/FlvClient.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mediakit::FlvDemuxer demuxer([](const mediakit::Track::Ptr &) {}, [](const mediakit::Frame::Ptr &) {});
    mediakit::FlvTagReader reader([&](uint8_t type, uint32_t dts, const std::string &body) {
        if (body.size() > mediakit::FlvTagReader::kMaxTagSize) abort();
        demuxer.inputTag(type, dts, body);
    });
    // the first byte chooses where the input is cut
    size_t cut = size ? data[0] % 64 + 1 : 1;
    try {
        for (size_t off = size ? 1 : 0; off < size; off += cut) {
            reader.input(reinterpret_cast<const char *>(data) + off, std::min(cut, size - off));
        }
    } catch (const std::invalid_argument &) {}
    return 0;
}
