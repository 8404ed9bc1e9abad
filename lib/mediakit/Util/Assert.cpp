/*
 * Joins the parts of a failed check into one message and throws it; the C strings must not be
 * null.
 */
#include "mediakit/Util/Assert.h"

#include <stdexcept>

namespace mediakit {

void assertFailed(const char *expr, const std::string &msg, const char *func, const char *file, int line) {
    throw std::runtime_error(std::string("Assertion failed: (") + expr + ", " + msg + "), function " + func +
                             ", file " + file + ", line " + std::to_string(line) + ".");
}

} // namespace mediakit
