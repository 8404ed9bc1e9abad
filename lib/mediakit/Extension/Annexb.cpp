#include "mediakit/Extension/Annexb.h"

#include <cstring>

namespace mediakit {

const char *findNalStart(const char *ptr, const char *end, size_t *prefix_len) {
    const char *p = ptr;
    while (end - p >= 3) {
        auto q = static_cast<const char *>(memchr(p + 2, 1, size_t(end - p - 2)));
        if (!q) {
            break;
        }
        if (q[-1] == 0 && q[-2] == 0) {
            bool four = q - 3 >= ptr && q[-3] == 0;
            if (prefix_len) {
                *prefix_len = four ? 4 : 3;
            }
            return four ? q - 3 : q - 2;
        }
        p = q - 1;
    }
    return end;
}

void splitH264(const char *ptr, size_t len, const std::function<void(const char *, size_t, size_t)> &cb) {
    forEachNal(ptr, len, cb);
}

} // namespace mediakit
