#pragma once
// Reads a media file with libavformat and hands out frames in our form: H.264/H.265 in Annex-B,
// AAC with ADTS headers, G.711 as samples; stamps in milliseconds.

#include "mediakit/Extension/Frame.h"

#include <memory>
#include <string>
#include <vector>

namespace gbdevice {

class MediaReader {
public:
    // Throws std::runtime_error when the file cannot be opened.
    explicit MediaReader(const std::string &path);
    ~MediaReader();
    // Codecs of the streams we carry, video first.
    const std::vector<mediakit::CodecId> &codecs() const { return _codecs; }
    // The next frame, null at the end.
    mediakit::Frame::Ptr next();

private:
    struct Imp;
    std::unique_ptr<Imp> _imp;
    std::vector<mediakit::CodecId> _codecs;
};

} // namespace gbdevice
