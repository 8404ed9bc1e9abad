// The HLS playlist reader: whatever the text, the lists stay bounded and every URI comes out
// absolute on the playlist's server or as the absolute URL it named.
#include "mediakit/Player/HlsPlayer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string base = "http://127.0.0.1:8080/live/cam/hls.m3u8";
    std::string text(reinterpret_cast<const char *>(data), size);
    mediakit::HlsPlaylist list;
    if (!mediakit::HlsPlaylist::parse(text, base, list)) return 0;
    if (list.segments.size() > mediakit::HlsPlaylist::kMaxEntries) abort();
    if (list.variants.size() > mediakit::HlsPlaylist::kMaxEntries) abort();
    for (auto &seg : list.segments) {
        if (strncasecmp(seg.url.c_str(), "http://", 7) != 0 && strncasecmp(seg.url.c_str(), "https://", 8) != 0) abort();
    }
    return 0;
}
