// SDP fuzz target: parse, then every read a call makes.
#include <cstddef>
#include <cstdint>

#include "sip/SdpContents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    sip::SdpContents sdp(std::string(reinterpret_cast<const char*>(data), size));
    auto& s = sdp.session();
    (void)s.value('y');
    (void)s.value('f');
    for (auto& m : s.media) {
      (void)m.codecs();
      (void)m.getValues("setup");
    }
  } catch (const sip::ParseException&) {
  }
  return 0;
}
