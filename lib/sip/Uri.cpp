/*
 * Splits a URI into its parts and writes it back. The constructor cuts pieces off a shrinking view
 * in a fixed order: scheme, headers, user, host, port, parameters; text left over is an error.
 * Schemes other than sip and sips skip all this and keep their text whole.
 */
#include "sip/Uri.h"

namespace sip {

namespace {
bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}
}  // namespace

Uri::Uri(std::string_view text) {
  text = trim(text);
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) throw ParseException("URI without scheme");
  for (size_t i = 0; i < colon; ++i)
    if (!schemeChar(text[i])) throw ParseException("bad URI scheme");
  scheme_ = Data(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!isSip()) {
    if (rest.empty()) throw ParseException("empty URI");
    opaque_ = Data(rest);
    return;
  }
  // Headers go first, so that an '@' or ';' inside them is not taken for a user or parameter
  // delimiter.
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    headers_ = Data(rest.substr(q));
    rest = rest.substr(0, q);
  }
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    // Only the part before the colon is kept: "bob:pw@host" gives the user "bob".
    auto pw = userinfo.find(':');
    user_ = Data(userinfo.substr(0, pw));
    rest = rest.substr(at + 1);
  }
  size_t hostEnd;
  // Colons inside brackets belong to the address. For "[::1]:5070" hostEnd becomes 5, so the host
  // keeps its brackets.
  if (!rest.empty() && rest.front() == '[') {
    hostEnd = rest.find(']');
    if (hostEnd == std::string_view::npos) throw ParseException("bad IPv6 reference");
    ++hostEnd;
  } else {
    hostEnd = rest.find_first_of(":;");
    if (hostEnd == std::string_view::npos) hostEnd = rest.size();
  }
  host_ = Data(rest.substr(0, hostEnd));
  if (host_.empty()) throw ParseException("URI without host");
  for (char c : host_)
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == ',') throw ParseException("bad URI host");
  rest = rest.substr(hostEnd);
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    size_t i = 0;
    int port = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 6) port = port * 10 + (rest[i++] - '0');
    // At most six digits are read, so port stays below 1000000 and cannot overflow before this
    // check.
    if (i == 0 || port > 65535) throw ParseException("bad URI port");
    port_ = port;
    rest = rest.substr(i);
  }
  rest = params_.parse(rest);
  if (!trim(rest).empty()) throw ParseException("trailing text in URI");
}

void Uri::encode(Data& out) const {
  out += scheme_;
  out += ':';
  if (!isSip()) {
    out += opaque_;
    return;
  }
  if (!user_.empty()) {
    out += user_;
    out += '@';
  }
  out += host_;
  if (port_) {
    out += ':';
    out += std::to_string(port_);
  }
  params_.encode(out);
  out += headers_;
}

Data Uri::toString() const {
  Data out;
  encode(out);
  return out;
}

}  // namespace sip
