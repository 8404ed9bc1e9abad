#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include "toolkit/Util/mini.h"

// Parses arbitrary text; a successful parse must survive a dump/parse round trip unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    toolkit::mINI ini;
    try {
        ini.parse(std::string(reinterpret_cast<const char *>(data), size));
    } catch (const std::invalid_argument &) {
        return 0;
    }
    toolkit::mINI again;
    again.parse(ini.dump());
    if (again.snapshot() != ini.snapshot()) {
        __builtin_trap();
    }
    return 0;
}
