// Parser fuzz target: datagram and stream framing, then every typed accessor and a round trip.
#include <cstddef>
#include <cstdint>

#include "sip/MessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sip::MessageParser parser;
  for (bool stream : {false, true}) {
    auto r = stream ? parser.parseStream(bytes) : parser.parseDatagram(bytes);
    if (r.badRequest) (void)r.badRequest->encode();
    if (!r.message) continue;
    auto& m = *r.message;
    // ParseException is an accepted result for malformed fields, and the first one skips the
    // remaining accessors. Another exception type would leave the function and end the run.
    try {
      (void)m.vias();
      (void)m.contacts();
      (void)m.expires(0);
      (void)m.contentType();
      (void)m.getContents();
    } catch (const sip::ParseException&) {
    }
    // Whatever framing produced the message, its encoded form must parse as a datagram; the trap
    // makes a failure visible to the fuzzer as a crash.
    auto again = parser.parseDatagram(m.encode());
    if (again.status != sip::MessageParser::Status::Ok) __builtin_trap();
  }
  return 0;
}
