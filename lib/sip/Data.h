#pragma once
// Text type of the stack and small case-insensitive helpers.
#include <stdexcept>
#include <string>
#include <string_view>

namespace sip {

using Data = std::string;

inline char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool isEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

inline Data toLower(std::string_view s) {
  Data out(s);
  for (auto& c : out) c = lowerChar(c);
  return out;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Base of every exception the stack throws.
class BaseException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Malformed input met by a parser.
class ParseException : public BaseException {
 public:
  using BaseException::BaseException;
};

}  // namespace sip
