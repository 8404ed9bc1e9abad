#pragma once
// A URI of a SIP message. sip: and sips: URIs are split into parts; other schemes keep their text.
#include "sip/Params.h"

namespace sip {

class Uri {
 public:
  Uri() = default;
  // Throws ParseException on malformed text.
  explicit Uri(std::string_view text);

  Data& scheme() { return scheme_; }
  const Data& scheme() const { return scheme_; }
  Data& user() { return user_; }
  const Data& user() const { return user_; }
  Data& host() { return host_; }
  const Data& host() const { return host_; }
  int port() const { return port_; }  // 0 when absent
  void setPort(int p) { port_ = p; }
  Params& params() { return params_; }
  const Params& params() const { return params_; }
  bool isSip() const { return isEqualNoCase(scheme_, "sip") || isEqualNoCase(scheme_, "sips"); }

  Data toString() const;
  void encode(Data& out) const;

 private:
  Data scheme_;
  Data user_;
  Data host_;
  int port_ = 0;
  Params params_;
  Data opaque_;   // everything after "scheme:" for other schemes
  Data headers_;  // "?..." part kept verbatim
};

}  // namespace sip
