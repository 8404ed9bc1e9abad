#pragma once
// A SIP request or response. Headers are kept in arrival order as text (list headers split into
// one entry per value, compact names expanded); the typed accessors parse on demand and throw
// ParseException on malformed values.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sip/Contents.h"
#include "sip/NameAddr.h"

namespace sip {

enum TransportType { UNKNOWN_TRANSPORT = 0, TLS = 1, TCP = 2, UDP = 3 };
const char* toString(TransportType t);

// Where a message came from or goes to.
struct Tuple {
  TransportType type = UNKNOWN_TRANSPORT;
  Data address;             // numeric IP
  int port = 0;
  uint64_t connectionId = 0;  // TCP connection it arrived on, 0 for UDP or unknown
  uint32_t transportKey = 0;  // transport it arrived on
  Data toString() const;
};

class SipMessage {
 public:
  struct Header {
    Data name;
    Data value;
  };

  SipMessage() = default;
  // New request with the given method and Request-URI and no headers.
  static std::unique_ptr<SipMessage> makeRequest(std::string_view method, const Uri& target);
  // Response to a request: copies Via, From, To, Call-ID, CSeq (and Record-Route for 1xx/2xx);
  // adds toTag to To when given and To has none.
  static std::unique_ptr<SipMessage> makeResponse(const SipMessage& request, int code, std::string_view reason = {},
                                                  std::string_view toTag = {});
  static const char* reasonPhrase(int code);

  bool isRequest() const { return request_; }
  bool isResponse() const { return !request_; }
  // Request method, or the CSeq method of a response.
  const Data& method() const { return method_; }
  Uri& requestUri() { return uri_; }
  const Uri& requestUri() const { return uri_; }
  int statusCode() const { return code_; }
  const Data& reason() const { return reason_; }
  void setStatus(int code, std::string_view reason);

  // Header access by name (case-insensitive, compact forms accepted).
  bool exists(std::string_view name) const;
  bool exists(const ExtensionHeader& h) const { return exists(h.getName()); }
  // First value, empty when absent.
  Data header(std::string_view name) const;
  // All values, in order.
  std::vector<Data> headers(std::string_view name) const;
  std::vector<Data> header(const ExtensionHeader& h) const { return headers(h.getName()); }
  void setHeader(std::string_view name, std::string_view value);  // replaces every value
  void addHeader(std::string_view name, std::string_view value);  // appends one value
  void addHeader(const ExtensionHeader& h, std::string_view value) { addHeader(h.getName(), value); }
  void removeHeader(std::string_view name);
  const std::vector<Header>& allHeaders() const { return headers_; }
  static Data canonicalName(std::string_view name);
  static bool isListHeader(std::string_view canonical);

  // Typed accessors.
  NameAddr from() const { return NameAddr(header("From")); }
  NameAddr to() const { return NameAddr(header("To")); }
  void setFrom(const NameAddr& n) { setHeader("From", n.toString()); }
  void setTo(const NameAddr& n) { setHeader("To", n.toString()); }
  Data callId() const { return header("Call-ID"); }
  CSeq cseq() const { return CSeq(header("CSeq")); }
  void setCSeq(const CSeq& c);
  std::vector<Via> vias() const;
  Via topVia() const;
  void setTopVia(const Via& v);
  void pushVia(const Via& v);
  void popVia();
  std::vector<NameAddr> contacts() const;
  int expires(int fallback) const;  // Expires header, or fallback when absent or malformed

  // Body.
  const Data& body() const { return body_; }
  bool hasBody() const { return !body_.empty(); }
  Mime contentType() const;  // empty when absent or malformed
  void setBody(std::string_view body, const Mime& type);
  void setContents(const Contents& c) { setBody(c.getBodyData(), c.getType()); }
  void clearBody();
  // The body as SdpContents (application/sdp) or PlainContents; null without body.
  // Throws ParseException when an SDP body is malformed.
  std::unique_ptr<Contents> getContents() const;

  // Wire form with a computed Content-Length.
  Data encode() const;
  // One line for logs: start line and Call-ID.
  Data brief() const;

  Tuple& source() { return source_; }
  const Tuple& source() const { return source_; }
  // A URI the request is sent to instead of its Request-URI.
  void setForceTarget(const Uri& u) { forceTarget_ = u; }
  const std::optional<Uri>& getForceTarget() const { return forceTarget_; }

 private:
  friend class MessageParser;
  bool request_ = true;
  Data method_;
  Uri uri_;
  int code_ = 0;
  Data reason_;
  std::vector<Header> headers_;
  Data body_;
  Tuple source_;
  std::optional<Uri> forceTarget_;
};

}  // namespace sip
