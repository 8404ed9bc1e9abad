#pragma once
// Cursor over a text with the skip/read steps header parsers need. Failures throw ParseException.
#include "sip/Data.h"

namespace sip {

class ParseBuffer {
 public:
  explicit ParseBuffer(std::string_view text) : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

  bool eof() const { return pos_ >= end_; }
  const char* position() const { return pos_; }
  const char* start() const { return begin_; }
  const char* end() const { return end_; }
  char peek() const;  // throws at the end

  const char* skipWhitespace();         // blanks and tabs
  const char* skipChar();               // any one character
  const char* skipChar(char c);         // exactly c, else throws
  const char* skipToChar(char c);       // to the first c or the end
  const char* skipToOneOf(std::string_view chars);
  const char* skipToEnd() { return pos_ = end_; }
  const char* skipN(size_t n);

  // Text from start up to the cursor.
  Data data(const char* from) const;
  // Decimal number at the cursor (at least one digit), else throws.
  unsigned long long uInt64();
  [[noreturn]] void fail(std::string_view what) const;

 private:
  const char* begin_;
  const char* pos_;
  const char* end_;
};

}  // namespace sip
