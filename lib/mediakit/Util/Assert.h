#pragma once
// Checks whose failure is the caller's fault: they throw instead of aborting.
#include <string>

namespace mediakit {

// Throws std::runtime_error("Assertion failed: (<expr>, <msg>), function <func>, file <file>,
// line <line>.").
[[noreturn]] void assertFailed(const char *expr, const std::string &msg, const char *func, const char *file, int line);

} // namespace mediakit

// Throws through mediakit::assertFailed when exp is false.
#define MK_CHECK(exp, msg)                                                                                           \
    do {                                                                                                               \
        if (!(exp)) ::mediakit::assertFailed(#exp, (msg), __FUNCTION__, __FILE__, __LINE__);                           \
    } while (0)
