// Any playlist text under a fixed and an input-made play URL: the parser keeps or refuses segments,
// each kept one named by a URL below the playlist's root, and the total stays a number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/TsSegmentList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string url = "http://127.0.0.1:80/ky/play/s1/2025-06-27/12-00-00.m3u8";
    for (int64_t start : {int64_t(0), int64_t(1751018400)}) {
        TsSegmentList list(start, start + 600);
        list.parse(url, text);
        for (const auto& segment : list.segments()) {
            if (segment.url.rfind("http://127.0.0.1:80/ky/play/s1/", 0) != 0) std::abort();
        }
        if (std::isnan(list.total())) std::abort();
    }
    const size_t cut = text.find('\n');
    TsSegmentList other(0, 0);
    other.parse(text.substr(0, cut), cut == std::string::npos ? "" : text.substr(cut + 1));
    return 0;
}
