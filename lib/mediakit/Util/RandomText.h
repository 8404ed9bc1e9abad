#pragma once
// Random texts from the system's cryptographic source: nonces, passwords, identifiers.
#include <cstddef>
#include <string>
#include <string_view>

namespace mediakit {

inline constexpr std::string_view kAlphaNumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// size characters drawn uniformly from alphabet (at most 256 characters). Throws
// std::runtime_error when the source fails.
std::string randomText(size_t size, std::string_view alphabet = kAlphaNumeric);

}  // namespace mediakit
