#pragma once

#include <string>

#include <google/protobuf/map.h>

// Typed reads from a request's string parameter map.
class ParamHelper {
public:
    using Params = google::protobuf::Map<std::string, std::string>;

    // The base-10 value of key, or def when it is missing, empty or not wholly a number.
    static long get_long(const Params& params, const char* key, long def);
    // The value of key, or "" when missing.
    static std::string get_value(const Params& params, const char* key);
};
