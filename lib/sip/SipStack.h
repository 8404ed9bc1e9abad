#pragma once
// The stack: transports (UDP and TCP), the transaction layer and one SIP thread that runs them,
// every timer, every posted function and every transaction user (the dialog layer).
//
// Two ways to run it:
//  - SipStack(): Asio sockets and a SIP thread started by run();
//  - SipStack(SipStack::Manual{}): sans-IO for tests: no sockets, no thread, time moved by
//    advance(), messages put in by inject() and taken out by takeSent().
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "sip/MessageParser.h"
#include "sip/TransactionLayer.h"

namespace sip {

enum IpVersion { V4 = 1, V6 = 2 };
enum StunSetting { StunDisabled = 0, StunEnabled = 1 };

// Thrown by addTransport when a port cannot be bound.
class TransportException : public BaseException {
 public:
  using BaseException::BaseException;
};

// A receiver of the stack's messages; the dialog layer is one.
class TransactionUser {
 public:
  virtual ~TransactionUser() = default;
  // Whether an incoming request belongs to this user.
  virtual bool isForMe(const SipMessage& msg) = 0;
  virtual void onRequest(std::unique_ptr<SipMessage> req, const Data& txKey) = 0;
  virtual void onResponse(std::unique_ptr<SipMessage> resp, const Data& txKey) = 0;
  virtual void onClientTimeout(const Data& txKey) = 0;
  virtual void onCancel(const Data& inviteKey, const SipMessage& cancel) = 0;
  virtual void onConnectionTerminated(const Tuple& flow) = 0;
};

class SipStack : private TransactionLayer::Io, private TransactionLayer::User {
 public:
  struct Manual {};
  struct Sent {
    Data text;
    Tuple dest;
  };

  SipStack();
  explicit SipStack(Manual);
  ~SipStack() override;
  SipStack(const SipStack&) = delete;
  SipStack& operator=(const SipStack&) = delete;

  // Adds a listening transport on port (0.0.0.0 by default) and returns its key (> 0).
  // Throws TransportException with the reason when the port cannot be bound.
  uint32_t addTransport(TransportType type, int port, IpVersion version = V4, StunSetting stun = StunEnabled,
                        const Data& ipInterface = "0.0.0.0");
  void removeTransport(uint32_t key);
  // Bound port of a transport (useful after binding port 0), 0 when unknown.
  int getTransportPort(uint32_t key);
  // Starts the SIP thread (no-op in manual mode).
  void run();
  // Stops the SIP thread after the work already posted; closes every transport.
  void shutdownAndJoinThreads();
  // Runs fn on the SIP thread. Safe from any thread; the only way in from other threads.
  void post(std::function<void()> fn);
  bool isSipThread() const;

  void setTransactionUser(TransactionUser* tu);
  void setParseLimits(const ParseLimits& limits) { parser_ = MessageParser(limits); }

  // For the dialog layer, on the SIP thread.
  TransactionLayer& transactions() { return tl_; }
  TimerQueue& timers() { return timers_; }
  int64_t now() override;
  Tuple localFor(const Tuple& dest) override;
  std::optional<Tuple> resolve(const Uri& target) override;

  // Manual mode.
  void inject(std::string_view bytes, const Tuple& from);
  void advance(int64_t ms);  // moves the clock, then runs due timers and posted work
  void runPosted();
  std::vector<Sent> takeSent();
  void setManualLocal(const Tuple& local) { manualLocal_ = local; }

  // Called by transports on the SIP thread.
  void onBytes(std::string_view bytes, const Tuple& from, bool stream, size_t* consumed = nullptr);
  void onTransportFailure(const Data& txKey) { tl_.transportFailure(txKey); }
  void onConnectionClosed(const Tuple& flow);

  struct Runner;

 private:
  void send(const SipMessage& msg, const Tuple& dest, const Data& txKey) override;
  void onRequest(std::unique_ptr<SipMessage> req, const Data& txKey) override;
  void onResponse(std::unique_ptr<SipMessage> resp, const Data& txKey) override;
  void onClientTimeout(const Data& txKey) override;
  void onCancel(const Data& inviteKey, const SipMessage& cancel) override;

  TimerQueue timers_;
  TransactionLayer tl_;
  MessageParser parser_;
  TransactionUser* tu_ = nullptr;
  std::unique_ptr<Runner> runner_;  // null in manual mode
  // manual mode
  int64_t manualNow_ = 0;
  std::thread::id ownerThread_;
  std::vector<Sent> sent_;
  std::vector<std::function<void()>> posted_;
  std::unique_ptr<std::mutex> postedMutex_;
  Tuple manualLocal_{UDP, "10.0.0.1", 5060, 0, 0};
};

}  // namespace sip
