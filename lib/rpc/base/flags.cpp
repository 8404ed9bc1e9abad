/*
 * Validation callbacks in the shape gflags expects, where returning false rejects the value: one
 * overload set accepts everything, the other demands a number above zero.
 */
#include "rpc/base/flags.h"

namespace rpc {

bool PassValidate(const char*, bool) { return true; }
bool PassValidate(const char*, int32_t) { return true; }
bool PassValidate(const char*, int64_t) { return true; }
bool PassValidate(const char*, uint32_t) { return true; }
bool PassValidate(const char*, uint64_t) { return true; }
bool PassValidate(const char*, double) { return true; }
bool PassValidate(const char*, const std::string&) { return true; }

bool PositiveInteger(const char*, int32_t value) { return value > 0; }
bool PositiveInteger(const char*, int64_t value) { return value > 0; }

}  // namespace rpc
