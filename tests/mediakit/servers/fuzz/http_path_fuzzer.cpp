// The HTTP path resolver: whatever the (percent-decoded) URL path, the result is empty or a path
// below the root without "." or ".." components; the range parser keeps ranges inside the file.
#include "mediakit/Http/HttpFileManager.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string root = "/srv/www/";
    std::string url(reinterpret_cast<const char *>(data), size);
    auto path = mediakit::resolveHttpPath(root, mediakit::strDecode(url));
    if (!path.empty()) {
        if (path.compare(0, root.size() - 1, root, 0, root.size() - 1) != 0) abort();
        if (path.size() > root.size() - 1 && path[root.size() - 1] != '/') abort();
        if (path.find("/../") != std::string::npos || path.find('\0') != std::string::npos) abort();
        if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) abort();
    }
    uint64_t start = 0, end = 0;
    uint64_t file_size = size * 7;
    if (mediakit::parseRange(url, file_size, start, end) && (start > end || end >= file_size)) abort();
    return 0;
}
