#pragma once
// The "hls" source of a stream whose playlist a recorder writes: it holds the playlist text and
// the bytes written, and joins the registry with the first playlist. Players read the files, so
// it counts no readers of its own.

#include "mediakit/Common/MediaSource.h"

#include <mutex>
#include <string>

namespace mediakit {

class HlsMediaSource : public MediaSource {
public:
    using Ptr = std::shared_ptr<HlsMediaSource>;

    explicit HlsMediaSource(const MediaTuple &tuple) : MediaSource("hls", tuple) {}
    ~HlsMediaSource() override { unregist(); }

    int readerCount() override { return 0; }
    // Stores the playlist text (any thread). The first call registers the source, unless the
    // stream has an "hls" source already: then nothing is stored and false is returned.
    bool setIndexFile(std::string text);
    std::string getIndexFile() const;
    // Bytes written into the stream's segments, for the speed figures.
    void onSegmentData(size_t bytes) { addBytes(TrackTitle, bytes); } // mixed TS: in the total only

private:
    mutable std::mutex _mtx;
    std::string _index;
    bool _registered = false;
};

} // namespace mediakit
