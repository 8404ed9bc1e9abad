#pragma once
// Makes a stream instead of reading one: H.264 from libavcodec (moving test picture) and a G.711
// A-law tone, as our frames.

#include "mediakit/Extension/Frame.h"

#include <memory>
#include <string>
#include <vector>

namespace gbdevice {

class Generator {
public:
    // spec: WIDTHxHEIGHT@FPS:SECONDS, e.g. 640x480@25:10; bitrate in kbit/s. Throws std::runtime_error
    // for a bad spec or when no H.264 encoder is available.
    Generator(const std::string &spec, int bitrate_kbps);
    ~Generator();
    const std::vector<mediakit::CodecId> &codecs() const { return _codecs; }
    // The next frame in stamp order, null at the end.
    mediakit::Frame::Ptr next();

private:
    struct Imp;
    std::unique_ptr<Imp> _imp;
    std::vector<mediakit::CodecId> _codecs{mediakit::CodecH264, mediakit::CodecG711A};
};

} // namespace gbdevice
