#pragma once
// What a sans-IO stack has sent since the last call, parsed; a message that does not parse fails
// the test.
#include <gtest/gtest.h>

#include "sip/SipStack.h"

namespace sip {

inline std::vector<std::unique_ptr<SipMessage>> sentMessages(SipStack& stack) {
  std::vector<std::unique_ptr<SipMessage>> out;
  for (auto& s : stack.takeSent()) {
    auto r = MessageParser().parseDatagram(s.text);
    EXPECT_EQ(r.status, MessageParser::Status::Ok) << s.text;
    if (r.message) out.push_back(std::move(r.message));
  }
  return out;
}

}  // namespace sip
