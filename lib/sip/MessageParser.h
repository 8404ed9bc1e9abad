#pragma once
// Turns bytes from a datagram or a stream into SipMessages under fixed limits. Lenient where
// RFC 3261 allows (folded lines, compact names, any case, list headers); a request whose
// From/To/Call-ID/CSeq/Via or start line is malformed is reported with a 400 when a top Via can
// be read, otherwise dropped.
#include <memory>

#include "sip/SipMessage.h"

namespace sip {

struct ParseLimits {
  size_t maxHeaders = 256;        // header lines
  size_t maxHeadBytes = 16 * 1024;  // start line and headers
  size_t maxBodyBytes = 256 * 1024;
  size_t maxDatagram = 65535;
};

class MessageParser {
 public:
  enum class Status { Ok, Incomplete, Malformed };
  struct Result {
    Status status = Status::Incomplete;
    std::unique_ptr<SipMessage> message;  // Ok
    std::unique_ptr<SipMessage> badRequest;  // Malformed: a 400 to send, when one is possible
    size_t consumed = 0;                   // bytes used (stream mode), including leading CRLFs
    Data error;
  };

  explicit MessageParser(ParseLimits limits = {}) : limits_(limits) {}

  // A whole datagram: the body is what follows the head, cut to Content-Length when present.
  Result parseDatagram(std::string_view bytes) const;
  // The front of a stream buffer: Incomplete until the head and Content-Length bytes are there.
  // Malformed on a stream means the connection should be closed.
  Result parseStream(std::string_view bytes) const;

  const ParseLimits& limits() const { return limits_; }

 private:
  Result parse(std::string_view bytes, bool stream) const;
  ParseLimits limits_;
};

}  // namespace sip
