#pragma once

#include <string>

namespace rpc {

// A random (version 4) UUID in its 36-character text form, lowercase hexadecimal with hyphens.
std::string GenerateGUID();

}  // namespace rpc
