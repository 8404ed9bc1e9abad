// AAC from outside: AudioSpecificConfig, ADTS headers and the track that splits and wraps frames.
// The first two bytes are tried as a config; the rest goes to a track as ADTS, cut by the first byte.
#include "mediakit/Extension/AAC.h"

#include <cstdint>
#include <cstdlib>

using namespace mediakit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    auto p = reinterpret_cast<const char *>(data);
    AacConfig cfg;
    std::string config(p, 2);
    if (parseAacConfig(config, cfg)) {
        // a config that parses makes a header that reads back as the same config
        auto header = makeAdtsHeader(config, 100);
        if (header.size() != 7 || adtsFrameLength(header.data(), header.size()) != 0) {
            // a lone header is no complete frame
            abort();
        }
    }
    for (size_t pos = 0; pos + 7 <= size; ++pos) {
        aacConfigFromAdts(p + pos, size - pos);
        if (adtsFrameLength(p + pos, size - pos) > size - pos) abort();
    }

    // a track that knows no config (ADTS), and one that does (raw payloads)
    size_t step = 1 + data[0] % 251;
    for (auto track : {std::make_shared<AACTrack>(), std::make_shared<AACTrack>(config)}) {
        track->addDelegate([&](const Frame::Ptr &frame) {
            if (frame->prefixSize() > frame->size() || adtsFrameLength(frame->data(), frame->size()) != frame->size())
                abort();
            return true;
        });
        uint64_t stamp = 0;
        for (size_t pos = 2; pos < size; pos += step, stamp += 23) {
            track->inputFrame(
                FrameImp::create(CodecAAC, std::string(p + pos, std::min(step, size - pos)), stamp, stamp, 0));
        }
    }
    return 0;
}
