/*
 * Picks the concrete track class for a codec; H.264, H.265 and AAC tracks start empty, without the
 * given rate or channel count.
 */
#include "mediakit/Extension/Track.h"

#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/H26x.h"

namespace mediakit {

Track::Ptr makeTrack(CodecId codec, int sample_rate, int channels, int /*sample_bit*/) {
    switch (codec) {
    case CodecH264: return std::make_shared<H264Track>();
    case CodecH265: return std::make_shared<H265Track>();
    case CodecAAC: return std::make_shared<AACTrack>();
    case CodecG711A:
    // Zero means not given and becomes 8000 Hz or mono.
    case CodecG711U: return std::make_shared<G711Track>(codec, sample_rate ? sample_rate : 8000, channels ? channels : 1);
    default: return nullptr;
    }
}

} // namespace mediakit
