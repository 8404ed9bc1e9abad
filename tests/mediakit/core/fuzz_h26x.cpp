// H.264 and H.265 from outside: the Annex-B splitter, the parameter-set and slice-header parsers,
// decoder configuration records and access-unit assembly in the tracks. The first byte chooses the
// codec (bit 0) and how the rest is cut into frames.
#include "mediakit/Extension/Annexb.h"
#include "mediakit/Extension/CodecConfig.h"
#include "mediakit/Extension/H26x.h"

#include <cstdint>
#include <cstdlib>

using namespace mediakit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!size) return 0;
    bool h265 = data[0] & 1;
    size_t step = 1 + data[0] / 2 % 97;
    auto p = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;

    size_t total = 0;
    forEachNal(p, n, [&](const char *nal, size_t len, size_t prefix) {
        // every unit lies inside the input, after its start code
        if (nal < p || nal + len > p + n || prefix > len) abort();
        total += len;
        nal += prefix;
        len -= prefix;
        parseH264Sps(nal, len);
        parseH265Sps(nal, len);
        parseH264PpsId(nal, len);
        parseH265PpsId(nal, len);
        parseH265Vps(nal, len);
        h264SlicePpsId(nal, len);
        h265SlicePpsId(nal, len);
    });
    if (total > n) abort();

    std::string bytes(p, n);
    parseAvcConfig(bytes);
    parseHevcConfig(bytes);

    Track::Ptr track = h265 ? Track::Ptr(std::make_shared<H265Track>()) : Track::Ptr(std::make_shared<H264Track>());
    size_t out = 0;
    track->addDelegate([&](const Frame::Ptr &frame) {
        // what leaves is whole units with their start codes, walkable by the frame's index
        forEachNal(*frame, [&](const char *nal, size_t len, size_t prefix) {
            if (nal < frame->data() || nal + len > frame->data() + frame->size() || prefix > len) abort();
        });
        out += frame->size();
        return true;
    });
    uint64_t stamp = 0;
    for (size_t pos = 0; pos < n; pos += step, stamp += 40) {
        track->inputFrame(FrameImp::create(h265 ? CodecH265 : CodecH264, std::string(p + pos, std::min(step, n - pos)),
                                           stamp, stamp, 0));
    }
    track->flush();
    if (track->ready()) {
        // records of what the track stored parse back
        auto record = videoConfigRecord(*track);
        if (record.empty() || (h265 ? parseHevcConfig(record) : parseAvcConfig(record)).empty()) abort();
    }
    return 0;
}
