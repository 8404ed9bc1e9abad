// RTMP chunk stream after the handshake and the AMF0 values of its command messages.
#include "mediakit/Flv/Amf.h"
#include "mediakit/Rtmp/RtmpChunk.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        mediakit::RtmpChunkReader reader([](mediakit::RtmpMessage &&msg) {
            if (msg.type != mediakit::kRtmpCommandAmf0 && msg.type != mediakit::kRtmpDataAmf0) return;
            mediakit::AmfDecoder dec(reinterpret_cast<const uint8_t *>(msg.body.data()), msg.body.size());
            while (!dec.done()) dec.load();
        });
        // in two pieces, as a socket would deliver them
        size_t half = size / 2;
        size_t used = reader.input(data, half);
        std::string rest(reinterpret_cast<const char *>(data) + used, size - used);
        reader.input(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
    } catch (const std::invalid_argument &) {
    }
    try {
        mediakit::AmfDecoder dec(data, size);
        while (!dec.done()) dec.load();
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
