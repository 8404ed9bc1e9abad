/*
 * Runs arbitrary bytes through the TS decoder in chunks of 1 to 766 bytes and then flushes it,
 * with a sink that takes every track and refuses just empty frames.
 */
#include "mediakit/Ts/DecoderImp.h"

#include <cstddef>
#include <cstdint>

namespace {
class Sink : public mediakit::MediaSinkInterface {
public:
    bool addTrack(const mediakit::Track::Ptr &) override { return true; }
    void addTrackCompleted() override {}
    void resetTracks() override {}
    bool inputFrame(const mediakit::Frame::Ptr &f) override { return f->size() > 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Declared before the decoder, which holds its address, so that it is destroyed later.
    Sink sink;
    auto decoder = mediakit::DecoderImp::createDecoder(mediakit::DecoderImp::decoder_ts, &sink);
    // first byte chooses how the input is cut
    size_t step = size ? 1 + data[0] * 3 : 1;
    for (size_t pos = 0; pos < size; pos += step) {
        decoder->input(data + pos, std::min(step, size - pos));
    }
    decoder->flush();
    return 0;
}
