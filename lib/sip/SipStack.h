#pragma once
// The stack: transports (UDP and TCP), the transaction layer and one SIP thread that runs them,
// every timer, every posted function and every transaction user (the dialog layer).
//
// Two ways to run it:
//  - SipStack(): Asio sockets and a SIP thread started by run();
//  - SipStack(SipStack::Manual{}): sans-IO for tests: no sockets, no thread, time moved by
//    advance(), messages put in by inject() and taken out by takeSent().
//
// Received messages wait in the SIP thread's queue and are processed one at a time, in order.
// With a congestion manager attached, a new request that would wait longer than its tolerance is
// answered 503 with Retry-After at once, statelessly; requests of running transactions (and
// retransmissions of queued ones), requests within a dialog, ACK, CANCEL and responses are
// always queued.
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sip/CongestionManager.h"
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
  // Sheds new requests past the manager's tolerance; null: never. The manager must outlive its
  // attachment. Safe from any thread.
  void setCongestionManager(GeneralCongestionManager* manager);
  // Received messages not processed yet, and their size in bytes. On the SIP thread.
  size_t queueSize() const { return queue_.size(); }
  // Past this many bytes queued, arriving messages are dropped as a full socket buffer would.
  static constexpr size_t kMaxQueuedBytes = 64 << 20;
  void setParseLimits(const ParseLimits& limits) { parser_ = MessageParser(limits); }

  // For the dialog layer, on the SIP thread.
  TransactionLayer& transactions() { return tl_; }
  TimerQueue& timers() { return timers_; }
  int64_t now() override;
  Tuple localFor(const Tuple& dest) override;
  std::optional<Tuple> resolve(const Uri& target) override;

  // Manual mode.
  // A message arrives and is processed with whatever is queued and posted.
  void inject(std::string_view bytes, const Tuple& from);
  // A message arrives while the SIP thread is busy: it is queued (or answered 503) only;
  // runPosted() or advance() processes the queue.
  void receive(std::string_view bytes, const Tuple& from);
  // Moves the clock and runs nothing, as work on the SIP thread takes time.
  void spend(int64_t ms) { manualNow_ += ms; }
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

  struct Queued {
    std::unique_ptr<SipMessage> msg;
    size_t bytes;
    Data newKey;  // server transaction key of a request that starts new work
  };
  void admit(std::unique_ptr<SipMessage> msg, size_t bytes);
  void rejectNewRequest(SipMessage& req);
  void armCongestionCheck();
  void processNext();
  void scheduleDrain();
  int64_t nowUs();

  TimerQueue timers_;
  TransactionLayer tl_;
  MessageParser parser_;
  TransactionUser* tu_ = nullptr;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  bool queueFull_ = false;
  bool drainScheduled_ = false;
  std::unordered_map<Data, unsigned> queuedNew_;  // newKey -> queued requests with it
  GeneralCongestionManager* congestion_ = nullptr;
  uint64_t congestionTimer_ = 0;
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
