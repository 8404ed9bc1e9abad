/*
 * Looks up request parameters by key; a null key aborts through CHECK, while a missing one yields
 * a fallback.
 */
#include "common/qv_request_param.h"

#include <cerrno>
#include <cstdlib>

#include <glog/logging.h>

long ParamHelper::get_long(const Params& params, const char* key, long def) {
    CHECK(key);
    auto it = params.find(key);
    if (it == params.end() || it->second.empty()) {
        return def;
    }
    const char* begin = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    // No digits at all, or text left after them: "12x" stops at x and gives def.
    if (end == begin || *end != '\0') {
        return def;
    }
    return value;
}

std::string ParamHelper::get_value(const Params& params, const char* key) {
    CHECK(key);
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}
