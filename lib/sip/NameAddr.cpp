/*
 * Reads and writes the address form used in headers such as From and To: an optional display name,
 * a URI and header parameters, or a lone "*". Parsing throws ParseException on malformed text.
 * Encoding uses angle brackets even if the input had none, which keeps header parameters apart
 * from those of the URI.
 */
#include "sip/NameAddr.h"

namespace sip {

NameAddr::NameAddr(std::string_view text) {
  text = trim(text);
  if (text == "*") {
    wildcard_ = true;
    return;
  }
  size_t i = 0;
  if (!text.empty() && text.front() == '"') {
    i = 1;
    while (i < text.size() && text[i] != '"') {
      // Steps over the escaped character, so \" does not end the name. Escapes stay undecoded in
      // display_, which lets encode put the text back between quotes unchanged.
      if (text[i] == '\\') ++i;
      ++i;
    }
    if (i >= text.size()) throw ParseException("unterminated display name");
    display_ = Data(text.substr(1, i - 1));
    ++i;
  }
  // Starting after the closing quote keeps a '<' inside a quoted name from being taken for the
  // URI's.
  auto lt = text.find('<', i);
  if (lt != std::string_view::npos) {
    if (display_.empty()) display_ = Data(trim(text.substr(i, lt - i)));
    else if (!trim(text.substr(i, lt - i)).empty()) throw ParseException("text after display name");
    auto gt = text.find('>', lt);
    if (gt == std::string_view::npos) throw ParseException("missing '>'");
    uri_ = Uri(text.substr(lt + 1, gt - lt - 1));
    auto rest = params_.parse(text.substr(gt + 1));
    if (!trim(rest).empty()) throw ParseException("trailing text after name-address");
    return;
  }
  if (i != 0) throw ParseException("display name without '<'");
  // addr-spec form: parameters after the URI belong to the header
  auto semi = text.find(';');
  // "sip:a@h;tag=7" gives the URI "sip:a@h" and leaves ";tag=7" to the header.
  uri_ = Uri(text.substr(0, semi));
  if (semi != std::string_view::npos) {
    auto rest = params_.parse(text.substr(semi));
    if (!trim(rest).empty()) throw ParseException("trailing text after name-address");
  }
}

void NameAddr::encode(Data& out) const {
  if (wildcard_) {
    out += '*';
    return;
  }
  if (!display_.empty()) {
    if (display_.front() != '"') out += '"';
    out += display_;
    if (display_.front() != '"') out += '"';
    out += ' ';
  }
  out += '<';
  uri_.encode(out);
  out += '>';
  params_.encode(out);
}

Data NameAddr::toString() const {
  Data out;
  encode(out);
  return out;
}

}  // namespace sip
