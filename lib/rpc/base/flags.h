/*
 * Declares flag validators overloaded by value type, so that one name serves flags of several
 * types; the compiler picks the overload from the pointer type wanted.
 */
#pragma once

#include <cstdint>
#include <string>

// Validators for gflags (gflags::RegisterFlagValidator / DEFINE_validator).
namespace rpc {

bool PassValidate(const char*, bool);
bool PassValidate(const char*, int32_t);
bool PassValidate(const char*, int64_t);
bool PassValidate(const char*, uint32_t);
bool PassValidate(const char*, uint64_t);
bool PassValidate(const char*, double);
bool PassValidate(const char*, const std::string&);

bool PositiveInteger(const char*, int32_t value);
bool PositiveInteger(const char*, int64_t value);

}  // namespace rpc
