/*
 * Moves a cursor through text it does not own, so the text must outlive the buffer. The skip
 * functions return the new position, which can be kept and later given to data to cut out what was
 * passed since.
 */
#include "sip/ParseBuffer.h"

namespace sip {

char ParseBuffer::peek() const {
  if (eof()) fail("unexpected end");
  return *pos_;
}

const char* ParseBuffer::skipWhitespace() {
  while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\t')) ++pos_;
  return pos_;
}

const char* ParseBuffer::skipChar() {
  if (eof()) fail("unexpected end");
  return ++pos_;
}

const char* ParseBuffer::skipChar(char c) {
  if (eof() || *pos_ != c) fail(std::string("expected '") + c + "'");
  return ++pos_;
}

const char* ParseBuffer::skipToChar(char c) {
  while (pos_ < end_ && *pos_ != c) ++pos_;
  return pos_;
}

const char* ParseBuffer::skipToOneOf(std::string_view chars) {
  while (pos_ < end_ && chars.find(*pos_) == std::string_view::npos) ++pos_;
  return pos_;
}

const char* ParseBuffer::skipN(size_t n) {
  // Compared with the remaining length before moving, so a large n cannot carry the cursor past
  // the end.
  if (size_t(end_ - pos_) < n) fail("unexpected end");
  return pos_ += n;
}

Data ParseBuffer::data(const char* from) const {
  if (from < begin_ || from > pos_) fail("bad anchor");
  return Data(from, pos_);
}

unsigned long long ParseBuffer::uInt64() {
  const char* s = pos_;
  unsigned long long v = 0;
  while (pos_ < end_ && *pos_ >= '0' && *pos_ <= '9') {
    // Checked before multiplying: below this bound v * 10 + 9 still fits in 64 bits.
    if (v > (~0ULL - 9) / 10) fail("number too large");
    v = v * 10 + unsigned(*pos_ - '0');
    ++pos_;
  }
  if (pos_ == s) fail("expected a number");
  return v;
}

void ParseBuffer::fail(std::string_view what) const {
  throw ParseException("parse error at offset " + std::to_string(pos_ - begin_) + ": " + std::string(what));
}

}  // namespace sip
