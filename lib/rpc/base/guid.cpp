/*
 * Builds the UUID from two 64-bit draws of a per-thread generator, so threads need no lock.
 */
#include "rpc/base/guid.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace rpc {

std::string GenerateGUID() {
    thread_local std::mt19937_64 gen(std::random_device{}());
    uint64_t hi = gen();
    uint64_t lo = gen();
    // Only the first digit of the third group changes, so 0xABCD becomes 0x4BCD.
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    // 36 characters and the terminating zero.
    char out[37];
    std::snprintf(out, sizeof(out), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return out;
}

}  // namespace rpc
