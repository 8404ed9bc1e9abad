/*
 * Turns header text into structured values and back. The parsers trim their input, read it from
 * left to right and throw ParseException on malformed text, so a caller gets a complete value or
 * none. The toString methods rebuild the text and add quotes and escapes where the value calls for
 * them. Auth::parse relies on splitList, which leaves commas inside quotes alone.
 */
#include "sip/Headers.h"

#include "sip/ParseBuffer.h"

namespace sip {

// Reads protocol, transport, host, port and parameters in that order. "SIP/2.0/TCP
// host:5070;branch=b" gives protocol "SIP/2.0", transport "TCP", host "host", port 5070 and one
// parameter.
Via::Via(std::string_view text) {
  ParseBuffer pb(trim(text));
  const char* s = pb.position();
  pb.skipToChar('/');
  Data name(trim(pb.data(s)));
  pb.skipChar('/');
  s = pb.position();
  pb.skipToChar('/');
  Data version(trim(pb.data(s)));
  pb.skipChar('/');
  if (name.empty() || version.empty()) pb.fail("bad Via protocol");
  protocol = name + "/" + version;
  pb.skipWhitespace();
  s = pb.position();
  pb.skipToOneOf(" \t");
  transport = pb.data(s);
  if (transport.empty()) pb.fail("missing Via transport");
  pb.skipWhitespace();
  s = pb.position();
  // A bracketed IPv6 host is taken up to its closing bracket, since its own colons would otherwise
  // be read as the start of the port. The brackets stay part of host.
  if (!pb.eof() && pb.peek() == '[') {
    pb.skipToChar(']');
    pb.skipChar(']');
  } else {
    pb.skipToOneOf(":; \t");
  }
  host = pb.data(s);
  if (host.empty()) pb.fail("missing Via host");
  pb.skipWhitespace();
  if (!pb.eof() && pb.peek() == ':') {
    pb.skipChar();
    pb.skipWhitespace();
    auto p = pb.uInt64();
    if (p > 65535) pb.fail("bad Via port");
    port = int(p);
  }
  auto rest = params.parse(std::string_view(pb.position(), size_t(pb.end() - pb.position())));
  if (!trim(rest).empty()) throw ParseException("trailing text in Via");
}

Data Via::toString() const {
  Data out = protocol + "/" + transport + " " + host;
  if (port) out += ":" + std::to_string(port);
  params.encode(out);
  return out;
}

// The number is checked before it is narrowed to 32 bits; otherwise 4294967296 would silently
// become 0. A blank must follow it, so "1INVITE" is refused, as is a second word after the method.
CSeq::CSeq(std::string_view text) {
  ParseBuffer pb(trim(text));
  auto n = pb.uInt64();
  if (n > 0xFFFFFFFFull) pb.fail("CSeq number too large");
  sequence = uint32_t(n);
  if (pb.eof() || (pb.peek() != ' ' && pb.peek() != '\t')) pb.fail("CSeq without method");
  pb.skipWhitespace();
  const char* s = pb.position();
  pb.skipToOneOf(" \t");
  method = pb.data(s);
  pb.skipWhitespace();
  if (method.empty() || !pb.eof()) pb.fail("bad CSeq method");
}

// Quotes and backslashes are escaped, and CR and LF are dropped so that the text cannot break the
// header line. An empty hostname is written as "-".
Data WarningCategory::toString() const {
  Data out = std::to_string(code) + " " + (hostname.empty() ? Data("-") : hostname) + " \"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  out += '"';
  return out;
}

Mime Mime::parse(std::string_view text) {
  text = trim(text);
  auto semi = text.find(';');
  auto main = trim(text.substr(0, semi));
  auto slash = main.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == main.size())
    throw ParseException("bad content type");
  return Mime(trim(main.substr(0, slash)), trim(main.substr(slash + 1)));
}

Auth Auth::parse(std::string_view text) {
  Auth a;
  text = trim(text);
  auto sp = text.find_first_of(" \t");
  if (sp == std::string_view::npos) throw ParseException("credentials without parameters");
  a.scheme = Data(text.substr(0, sp));
  for (auto item : splitList(text.substr(sp + 1))) {
    item = trim(item);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) throw ParseException("bad auth parameter");
    auto name = trim(item.substr(0, eq));
    auto value = trim(item.substr(eq + 1));
    Data v;
    if (!value.empty() && value.front() == '"') {
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() < 2 || value.back() != '"') throw ParseException("unterminated quoted auth value");
      value = value.substr(1, value.size() - 2);
      for (size_t i = 0; i < value.size(); ++i) {
        // An escaped character is stored without its backslash; a single backslash at the very end
        // is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
    } else {
      v = Data(value);
    }
    a.params.emplace_back(Data(name), v);
  }
  return a;
}

// Returns the first match, or an empty string when there is none; exists tells a missing parameter
// from an empty one.
Data Auth::get(std::string_view name) const {
  for (auto& p : params)
    if (isEqualNoCase(p.first, name)) return p.second;
  return {};
}

bool Auth::exists(std::string_view name) const {
  for (auto& p : params)
    if (isEqualNoCase(p.first, name)) return true;
  return false;
}

// Replaces the first match in place, keeping its position and the spelling of its name, and
// appends otherwise.
void Auth::set(std::string_view name, std::string_view value) {
  for (auto& p : params)
    if (isEqualNoCase(p.first, name)) {
      p.second = Data(value);
      return;
    }
  params.emplace_back(Data(name), Data(value));
}

Data Auth::toString() const {
  Data out = scheme;
  bool first = true;
  for (auto& [n, v] : params) {
    out += first ? " " : ", ";
    first = false;
    out += n;
    out += '=';
    // algorithm, qop (in credentials), stale and nc are tokens; the rest is quoted
    bool token = isEqualNoCase(n, "algorithm") || isEqualNoCase(n, "nc") || isEqualNoCase(n, "stale") ||
                 (isEqualNoCase(n, "qop") && v.find(',') == Data::npos && v.find(' ') == Data::npos);
    // A single qop value such as auth is written bare, while a list such as "auth,auth-int"
    // contains a comma and is quoted.
    if (token) {
      out += v;
    } else {
      out += '"';
      for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

// The returned views point into value, so its storage must outlive them. Blank items are dropped:
// "a,,b" gives two items.
std::vector<std::string_view> splitList(std::string_view value) {
  std::vector<std::string_view> out;
  bool quoted = false;
  int angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted) {
      // Skips the escaped character, so an escaped quote does not end the quoted part.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>') {
      if (angle > 0) --angle;
    } else if (c == ',' && angle == 0) {
      auto item = trim(value.substr(start, i - start));
      if (!item.empty()) out.push_back(item);
      start = i + 1;
    }
  }
  auto item = trim(value.substr(std::min(start, value.size())));
  if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace sip
