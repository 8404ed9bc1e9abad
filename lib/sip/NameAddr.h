#pragma once
// A name-address header value (From, To, Contact, Route): optional display name, URI, header parameters.
#include "sip/Uri.h"

namespace sip {

class NameAddr {
 public:
  NameAddr() = default;
  explicit NameAddr(const Uri& uri) : uri_(uri) {}
  // Throws ParseException on malformed text. "*" makes a wildcard Contact.
  explicit NameAddr(std::string_view text);

  Uri& uri() { return uri_; }
  const Uri& uri() const { return uri_; }
  Data& displayName() { return display_; }
  const Data& displayName() const { return display_; }
  Params& params() { return params_; }
  const Params& params() const { return params_; }
  bool isAllContacts() const { return wildcard_; }

  Data toString() const;
  void encode(Data& out) const;

 private:
  Data display_;
  Uri uri_;
  Params params_;
  bool wildcard_ = false;
};

}  // namespace sip
