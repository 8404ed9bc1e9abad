#pragma once
// Structured header values: Via, CSeq, Warning, Mime, digest credentials/challenges, and the
// name wrapper for extension headers.
#include <cstdint>
#include <vector>

#include "sip/Params.h"

namespace sip {

// A header the stack has no structure for, addressed by name ("Stream-ID").
class ExtensionHeader {
 public:
  explicit ExtensionHeader(std::string_view name) : name_(name) {}
  const Data& getName() const { return name_; }

 private:
  Data name_;
};

struct Via {
  Data protocol = "SIP/2.0";
  Data transport = "UDP";
  Data host;
  int port = 0;  // 0 when absent
  Params params;

  Via() = default;
  explicit Via(std::string_view text);  // throws ParseException
  Data branch() const { return params.get("branch"); }
  Data toString() const;
};

struct CSeq {
  uint32_t sequence = 0;
  Data method;

  CSeq() = default;
  CSeq(uint32_t seq, std::string_view m) : sequence(seq), method(m) {}
  explicit CSeq(std::string_view text);  // throws ParseException
  Data toString() const { return std::to_string(sequence) + " " + method; }
};

// One Warning header value: warn-code, warn-agent and the text (sent quoted).
struct WarningCategory {
  int code = 399;
  Data hostname;
  Data text;
  Data toString() const;
};

// A content type; type and subtype compare without case and keep their spelling when sent.
struct Mime {
  Data type;
  Data subType;

  Mime() = default;
  Mime(std::string_view t, std::string_view s) : type(t), subType(s) {}
  static Mime parse(std::string_view text);  // parameters are dropped; throws ParseException
  bool operator==(const Mime& o) const { return isEqualNoCase(type, o.type) && isEqualNoCase(subType, o.subType); }
  bool empty() const { return type.empty(); }
  Data toString() const { return type + "/" + subType; }
};

// "Digest a=b, c="d"" as in Authorization and WWW-Authenticate.
struct Auth {
  Data scheme;
  std::vector<std::pair<Data, Data>> params;  // values unquoted

  static Auth parse(std::string_view text);  // throws ParseException
  Data get(std::string_view name) const;
  bool exists(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  Data toString() const;
};

// Splits a list header value at commas outside quotes and angle brackets.
std::vector<std::string_view> splitList(std::string_view value);

}  // namespace sip
