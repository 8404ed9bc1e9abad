#pragma once
// Work and notices handed to the dialog layer: posted commands, connection-termination notices
// and the Postable receiver interface.
#include <ostream>

#include "sip/SipMessage.h"

namespace sip {

class Message {
 public:
  virtual ~Message() = default;
};

// A command run on the SIP thread after DialogUsageManager::post.
class DumCommand : public Message {
 public:
  virtual void executeCommand() = 0;
  virtual std::ostream& encode(std::ostream& os) const { return os << "DumCommand"; }
  virtual std::ostream& encodeBrief(std::ostream& os) const { return encode(os); }
  virtual Message* clone() const = 0;
};

// A TCP connection closed, by the peer or by an error.
class ConnectionTerminated : public Message {
 public:
  explicit ConnectionTerminated(const Tuple& flow) : flow_(flow) {}
  const Tuple& getFlow() const { return flow_; }

 private:
  Tuple flow_;
};

// Receives messages; post() takes ownership.
class Postable {
 public:
  virtual ~Postable() = default;
  virtual void post(Message* msg) = 0;
};

}  // namespace sip
