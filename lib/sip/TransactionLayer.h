#pragma once
// RFC 3261 section 17 transactions (with the RFC 6026 Accepted states), sans-IO: messages come in
// through receive(), go out through Io::send, and time comes from Io::now and the TimerQueue.
#include <memory>
#include <unordered_map>

#include "sip/SipMessage.h"
#include "sip/Timer.h"

namespace sip {

class TransactionLayer {
 public:
  class Io {
   public:
    virtual ~Io() = default;
    virtual int64_t now() = 0;
    // Sends one message; a later transport failure is reported with transportFailure(txKey).
    virtual void send(const SipMessage& msg, const Tuple& dest, const Data& txKey) = 0;
    // Address and port put into Via and Contact for messages to dest.
    virtual Tuple localFor(const Tuple& dest) = 0;
    // Destination of a URI (numeric or resolved host, port defaulting to 5060, transport param).
    virtual std::optional<Tuple> resolve(const Uri& target) = 0;
  };

  class User {
   public:
    virtual ~User() = default;
    // A request that opened a server transaction, or (txKey empty) an ACK for a 2xx.
    virtual void onRequest(std::unique_ptr<SipMessage> req, const Data& txKey) = 0;
    // A response to a client transaction, or (txKey empty) a retransmitted 2xx to an INVITE.
    virtual void onResponse(std::unique_ptr<SipMessage> resp, const Data& txKey) = 0;
    // Timer B/F fired or the transport failed: the request got no response.
    virtual void onClientTimeout(const Data& txKey) = 0;
    // A CANCEL matched the INVITE server transaction inviteKey (already answered 200).
    virtual void onCancel(const Data& inviteKey, const SipMessage& cancel) = 0;
  };

  TransactionLayer(Io& io, TimerQueue& timers) : io_(io), timers_(timers) {}
  ~TransactionLayer();
  void setUser(User* u) { user_ = u; }

  void receive(std::unique_ptr<SipMessage> msg);

  // Sends a request in a new client transaction (ACK is sent without one). A top Via with a new
  // branch is added unless the request already has one. Returns the transaction key, empty when
  // the target cannot be resolved (the timeout is then reported at once).
  Data sendRequest(const SipMessage& req);
  // Sends a response within a server transaction; false when it no longer exists.
  bool sendResponse(const Data& txKey, const SipMessage& resp);
  // Sends a response outside any transaction (2xx retransmissions) to its top Via.
  void sendStateless(const SipMessage& resp);
  // Whether the server transaction still waits for a final response.
  bool isPending(const Data& txKey) const;
  const SipMessage* request(const Data& txKey) const;
  void transportFailure(const Data& txKey);

  bool exists(const Data& txKey) const { return txs_.count(txKey) != 0; }
  size_t size() const { return txs_.size(); }
  // Key of the server transaction a request belongs to (an ACK: its INVITE's).
  static Data serverKeyOf(const SipMessage& req);
  // Notes the request's source in its top Via (received, rport) for the responses.
  static void markReceived(SipMessage& req);
  static Data newBranch();
  static Data newTag();
  // Destination of a response by its top Via and the request's source.
  static Tuple responseTarget(const SipMessage& resp);

 private:
  enum class Kind { ClientInvite, ClientNonInvite, ServerInvite, ServerNonInvite };
  enum class State { Trying, Proceeding, Completed, Accepted, Confirmed };
  struct Tx {
    Kind kind;
    State state = State::Trying;
    std::unique_ptr<SipMessage> request;
    std::unique_ptr<SipMessage> lastResponse;
    Tuple dest;
    bool reliable = false;
    unsigned interval = 0;
    uint64_t retransmitTimer = 0;
    uint64_t timeoutTimer = 0;
    uint64_t tryingTimer = 0;
  };

  void receiveRequest(std::unique_ptr<SipMessage> req);
  void receiveResponse(std::unique_ptr<SipMessage> resp);
  void terminate(const Data& key);
  void after(Tx& tx, uint64_t& slot, unsigned ms, const Data& key, void (TransactionLayer::*fn)(const Data&));
  void onRetransmit(const Data& key);
  void onTimeout(const Data& key);
  void onTrying(const Data& key);
  void sendAckFor(Tx& tx, const SipMessage& resp);
  Tx* find(const Data& key);

  Io& io_;
  TimerQueue& timers_;
  User* user_ = nullptr;
  std::unordered_map<Data, Tx> txs_;
};

}  // namespace sip
