/*
 * Matches SIP messages to client and server transactions, held in one map under a text key, and
 * drives each through its states until a timer or a transport failure removes it. Incoming
 * messages enter at receive, which finds or creates the transaction and passes on to the user what
 * it does not absorb; outgoing ones enter at sendRequest and sendResponse and leave through io_.
 * Timers carry the key rather than a pointer, so each handler looks the transaction up again and
 * does nothing if it is gone.
 */
#include "sip/TransactionLayer.h"

#include <random>

#include "sip/Log.h"

namespace sip {

namespace {

Data randomHex(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  Data out(n, '0');
  for (auto& c : out) c = hex[rng() & 15];
  return out;
}

Data serverKey(const SipMessage& m, std::string_view method) {
  Via v = m.topVia();
  return "s " + v.branch() + " " + v.host + ":" + std::to_string(v.port) + " " + Data(method);
}

Data clientKey(const Via& v, std::string_view method) { return "c " + v.branch() + " " + Data(method); }

}  // namespace

// Pending callbacks capture this, so none may stay in the timer queue after the layer is gone.
TransactionLayer::~TransactionLayer() {
  for (auto& [key, tx] : txs_) {
    timers_.cancel(tx.retransmitTimer);
    timers_.cancel(tx.timeoutTimer);
    timers_.cancel(tx.tryingTimer);
  }
}

// The fixed prefix is the RFC 3261 cookie that marks a branch as unique to its transaction.
Data TransactionLayer::newBranch() { return "z9hG4bK" + randomHex(16); }
Data TransactionLayer::newTag() { return randomHex(10); }

Tuple TransactionLayer::responseTarget(const SipMessage& resp) {
  Via v = resp.topVia();
  Tuple t;
  t.type = isEqualNoCase(v.transport, "TCP") ? TCP : UDP;
  auto received = v.params.get("received");
  // The address recorded by markReceived wins over the host the sender wrote, which may not be
  // reachable from here.
  t.address = received.empty() ? v.host : received;
  auto rport = v.params.get("rport");
  int port = 0;
  // 65536 is a sticky "invalid" value: "70000" overflows and "50x" hits a non-digit, and both then
  // fall back to the Via port, or 5060 if that is zero.
  for (char c : rport) port = (c >= '0' && c <= '9' && port < 65536) ? port * 10 + (c - '0') : 65536;
  t.port = (port > 0 && port < 65536) ? port : (v.port ? v.port : 5060);
  // A connection id is only meaningful for the transport it came from, so it is dropped when the
  // Via names another one.
  if (resp.source().type == t.type) t.connectionId = resp.source().connectionId;
  t.transportKey = resp.source().transportKey;
  return t;
}

TransactionLayer::Tx* TransactionLayer::find(const Data& key) {
  auto it = txs_.find(key);
  return it == txs_.end() ? nullptr : &it->second;
}

// True only until a final response is sent or received; a key that is not in the map gives false.
bool TransactionLayer::isPending(const Data& key) const {
  auto it = txs_.find(key);
  return it != txs_.end() && (it->second.state == State::Trying || it->second.state == State::Proceeding);
}

const SipMessage* TransactionLayer::request(const Data& key) const {
  auto it = txs_.find(key);
  return it == txs_.end() ? nullptr : it->second.request.get();
}

// Replaces whatever timer the slot holds. Ids start at 1, so cancelling an empty slot of 0 does
// nothing. The lambda copies the key because the caller's string may be gone when it fires.
void TransactionLayer::after(Tx& tx, uint64_t& slot, unsigned ms, const Data& key,
                             void (TransactionLayer::*fn)(const Data&)) {
  (void)tx;
  timers_.cancel(slot);
  slot = timers_.add(io_.now() + ms, [this, key, fn] { (this->*fn)(key); });
}

void TransactionLayer::terminate(const Data& key) {
  auto it = txs_.find(key);
  if (it == txs_.end()) return;
  timers_.cancel(it->second.retransmitTimer);
  timers_.cancel(it->second.timeoutTimer);
  timers_.cancel(it->second.tryingTimer);
  txs_.erase(it);
}

void TransactionLayer::receive(std::unique_ptr<SipMessage> msg) {
  if (msg->isRequest()) receiveRequest(std::move(msg));
  else receiveResponse(std::move(msg));
}

// Changes only the received and rport parameters, so the server key is the same before and after.
// An rport is filled in only if the sender asked for it by including one.
void TransactionLayer::markReceived(SipMessage& req) {
  const Tuple& src = req.source();
  if (src.address.empty()) return;
  Via via = req.topVia();
  if (via.host != src.address) via.params.set("received", src.address);
  if (via.params.exists("rport")) via.params.set("rport", std::to_string(src.port));
  req.setTopVia(via);
}

Data TransactionLayer::serverKeyOf(const SipMessage& req) {
  const Data& method = req.method();
  // An ACK for a non-2xx response carries the INVITE's branch, so it is looked up under the
  // INVITE's key.
  return serverKey(req, method == "ACK" ? "INVITE" : std::string_view(method));
}

void TransactionLayer::receiveRequest(std::unique_ptr<SipMessage> req) {
  markReceived(*req);
  const Data& method = req->method();
  Data key = serverKeyOf(*req);
  if (Tx* tx = find(key)) {
    if (method == "ACK") {
      if (tx->state == State::Completed) {
        tx->state = State::Confirmed;
        timers_.cancel(tx->retransmitTimer);
        // UDP lingers for T4 to absorb repeated ACKs; a reliable transport repeats nothing, so
        // zero removes the transaction when due timers next run.
        after(*tx, tx->timeoutTimer, tx->reliable ? 0 : Timer::T4(), key, &TransactionLayer::onTimeout);
        return;
      }
      if (tx->state != State::Accepted) return;
      // ACK for a 2xx that reused the INVITE branch: it belongs to the dialog
    } else {
      // A retransmitted request gets the last response again and never reaches the user a second
      // time. With no response stored yet, or after a 2xx to an INVITE, it is swallowed.
      if (tx->lastResponse) io_.send(*tx->lastResponse, tx->dest, key);
      return;
    }
  }
  if (method == "ACK") {
    if (user_) user_->onRequest(std::move(req), Data());
    return;
  }
  Tx tx;
  tx.kind = method == "INVITE" ? Kind::ServerInvite : Kind::ServerNonInvite;
  tx.reliable = req->source().type == TCP;
  // The user takes ownership of the original, while this copy serves request() and the automatic
  // 100.
  tx.request = std::make_unique<SipMessage>(*req);
  auto& stored = txs_.emplace(key, std::move(tx)).first->second;
  if (method == "CANCEL") {
    Data inviteKey = serverKey(*req, "INVITE");
    Tx* invite = find(inviteKey);
    // Cancelling has an effect only before the final response: a later CANCEL still gets 200
    // because the INVITE is known, but the user is not told.
    bool pending = invite && (invite->state == State::Trying || invite->state == State::Proceeding);
    sendResponse(key, *SipMessage::makeResponse(*req, invite ? 200 : 481));
    if (pending && user_) user_->onCancel(inviteKey, *req);
    return;
  }
  if (stored.kind == Kind::ServerInvite)
    after(stored, stored.tryingTimer, Timer::kTrying, key, &TransactionLayer::onTrying);
  if (user_) user_->onRequest(std::move(req), key);
}

bool TransactionLayer::sendResponse(const Data& key, const SipMessage& resp) {
  Tx* tx = find(key);
  if (!tx || tx->kind == Kind::ClientInvite || tx->kind == Kind::ClientNonInvite) return false;
  // Only one final response is accepted; further ones return false and are not sent.
  if (tx->state != State::Trying && tx->state != State::Proceeding) return false;
  timers_.cancel(tx->tryingTimer);
  tx->dest = responseTarget(resp);
  tx->lastResponse = std::make_unique<SipMessage>(resp);
  int code = resp.statusCode();
  io_.send(resp, tx->dest, key);
  if (code < 200) {
    tx->state = State::Proceeding;
    return true;
  }
  if (tx->kind == Kind::ServerInvite) {
    if (code < 300) {
      tx->state = State::Accepted;
      tx->lastResponse.reset();  // 2xx retransmissions belong to the dialog
      after(*tx, tx->timeoutTimer, Timer::TB(), key, &TransactionLayer::onTimeout);
    } else {
      tx->state = State::Completed;
      if (!tx->reliable) {
        // Over UDP the final response is repeated until the ACK arrives or the timeout ends the
        // transaction, 32000 ms with T1 at 500.
        tx->interval = Timer::T1();
        after(*tx, tx->retransmitTimer, tx->interval, key, &TransactionLayer::onRetransmit);
      }
      after(*tx, tx->timeoutTimer, Timer::TB(), key, &TransactionLayer::onTimeout);
    }
  } else {
    tx->state = State::Completed;
    after(*tx, tx->timeoutTimer, tx->reliable ? 0 : Timer::TB(), key, &TransactionLayer::onTimeout);
  }
  return true;
}

// Creates no transaction, and the empty key means a send failure matches none.
void TransactionLayer::sendStateless(const SipMessage& resp) {
  try {
    io_.send(resp, responseTarget(resp), Data());
  } catch (const ParseException& e) {
    SIP_LOG(Log::Warning, "response without usable Via dropped: " << e.what());
  }
}

Data TransactionLayer::sendRequest(const SipMessage& original) {
  auto req = std::make_unique<SipMessage>(original);
  std::optional<Tuple> dest;
  try {
    dest = io_.resolve(req->getForceTarget() ? *req->getForceTarget() : req->requestUri());
  } catch (const std::exception& e) {
    SIP_LOG(Log::Warning, "cannot resolve target of " << req->brief() << ": " << e.what());
  }
  // A Via already present is kept, so a caller can reuse the branch of an earlier request.
  if (!req->exists("Via")) {
    Tuple local = dest ? io_.localFor(*dest) : Tuple{};
    Via v;
    v.transport = dest ? toString(dest->type) : "UDP";
    v.host = local.address.empty() ? Data("0.0.0.0") : local.address;
    v.port = local.port;
    v.params.set("branch", newBranch());
    v.params.set("rport", "");
    req->pushVia(v);
  }
  if (!req->exists("Max-Forwards")) req->setHeader("Max-Forwards", "70");
  const Data& method = req->method();
  // An ACK has no response to wait for, so it is sent once without a transaction.
  if (method == "ACK") {
    if (dest) io_.send(*req, *dest, Data());
    return Data();
  }
  Data key = clientKey(req->topVia(), method);
  if (!dest) {
    // With no destination the failure is reported as a timeout before this method returns, and the
    // caller gets an empty key.
    if (user_) user_->onClientTimeout(key);
    return Data();
  }
  Tx tx;
  tx.kind = method == "INVITE" ? Kind::ClientInvite : Kind::ClientNonInvite;
  tx.dest = *dest;
  tx.reliable = dest->type == TCP;
  tx.request = std::move(req);
  auto& stored = txs_.insert_or_assign(key, std::move(tx)).first->second;
  io_.send(*stored.request, stored.dest, key);
  if (!stored.reliable) {
    stored.interval = Timer::T1();
    after(stored, stored.retransmitTimer, stored.interval, key, &TransactionLayer::onRetransmit);
  }
  after(stored, stored.timeoutTimer, Timer::TB(), key, &TransactionLayer::onTimeout);
  return key;
}

void TransactionLayer::receiveResponse(std::unique_ptr<SipMessage> resp) {
  Data key = clientKey(resp->topVia(), resp->method());
  Tx* tx = find(key);
  int code = resp->statusCode();
  if (!tx) {
    // A 2xx to an INVITE still matters to the dialog after its transaction has ended, so it is
    // passed on with an empty key; other unmatched responses are dropped.
    if (resp->method() == "INVITE" && code >= 200 && code < 300 && user_) user_->onResponse(std::move(resp), Data());
    return;
  }
  if (tx->kind == Kind::ClientInvite) {
    bool early = tx->state == State::Trying || tx->state == State::Proceeding;
    if (code < 200) {
      if (!early) return;
      tx->state = State::Proceeding;
      timers_.cancel(tx->retransmitTimer);
      // Once a provisional response arrives, the callee may ring for any length of time, so no
      // timer here ends the INVITE any more.
      timers_.cancel(tx->timeoutTimer);
    } else if (code < 300) {
      if (early) {
        tx->state = State::Accepted;
        timers_.cancel(tx->retransmitTimer);
        // Stays in the map so that further 2xx responses, such as repeats or those of other forks,
        // still reach the user under this key.
        after(*tx, tx->timeoutTimer, Timer::TB(), key, &TransactionLayer::onTimeout);
      } else if (tx->state != State::Accepted) {
        return;
      }
    } else {
      if (!early) {
        // A repeated final response means the ACK was lost, so it is sent again without telling
        // the user.
        if (tx->state == State::Completed) sendAckFor(*tx, *resp);
        return;
      }
      tx->state = State::Completed;
      timers_.cancel(tx->retransmitTimer);
      sendAckFor(*tx, *resp);
      after(*tx, tx->timeoutTimer, tx->reliable ? 0 : Timer::kTD, key, &TransactionLayer::onTimeout);
    }
  } else {
    if (tx->state == State::Completed) return;
    if (code < 200) {
      tx->state = State::Proceeding;
    } else {
      tx->state = State::Completed;
      timers_.cancel(tx->retransmitTimer);
      after(*tx, tx->timeoutTimer, tx->reliable ? 0 : Timer::T4(), key, &TransactionLayer::onTimeout);
    }
  }
  if (user_) user_->onResponse(std::move(resp), key);
}

// Acknowledges a non-2xx response hop by hop: the INVITE's own Via, Route and sequence number let
// the server match it, while To comes from the response because that carries the remote tag.
void TransactionLayer::sendAckFor(Tx& tx, const SipMessage& resp) {
  auto ack = SipMessage::makeRequest("ACK", tx.request->requestUri());
  ack->pushVia(tx.request->topVia());
  for (auto& r : tx.request->headers("Route")) ack->addHeader("Route", r);
  ack->setHeader("Max-Forwards", "70");
  ack->setHeader("From", tx.request->header("From"));
  ack->setHeader("To", resp.header("To"));
  ack->setHeader("Call-ID", tx.request->callId());
  ack->setCSeq(CSeq(tx.request->cseq().sequence, "ACK"));
  io_.send(*ack, tx.dest, Data());
}

void TransactionLayer::onRetransmit(const Data& key) {
  Tx* tx = find(key);
  if (!tx) return;
  tx->retransmitTimer = 0;
  switch (tx->kind) {
    case Kind::ClientInvite:
      if (tx->state != State::Trying) return;
      io_.send(*tx->request, tx->dest, key);
      // There is no cap: with T1 at 500 and no answer, the INVITE goes out at 0, 500, 1500, 3500,
      // 7500, 15500 and 31500 ms before the timeout at 32000.
      tx->interval *= 2;
      break;
    case Kind::ClientNonInvite:
      if (tx->state != State::Trying && tx->state != State::Proceeding) return;
      io_.send(*tx->request, tx->dest, key);
      // Doubling stops at T2, giving gaps of 500, 1000, 2000, 4000 and 4000 ms; a provisional
      // response moves the gap straight to T2.
      tx->interval = tx->state == State::Proceeding ? Timer::T2() : std::min(tx->interval * 2, Timer::T2());
      break;
    case Kind::ServerInvite:
      if (tx->state != State::Completed || !tx->lastResponse) return;
      io_.send(*tx->lastResponse, tx->dest, key);
      tx->interval = std::min(tx->interval * 2, Timer::T2());
      break;
    case Kind::ServerNonInvite:
      return;
  }
  after(*tx, tx->retransmitTimer, tx->interval, key, &TransactionLayer::onRetransmit);
}

void TransactionLayer::onTimeout(const Data& key) {
  Tx* tx = find(key);
  if (!tx) return;
  tx->timeoutTimer = 0;
  bool client = tx->kind == Kind::ClientInvite || tx->kind == Kind::ClientNonInvite;
  bool report = client && (tx->state == State::Trying || tx->state == State::Proceeding);
  // The entry is removed before the user is called, so the callback sees the transaction as gone.
  // Only a client transaction still without a final response is reported.
  terminate(key);
  if (report && user_) user_->onClientTimeout(key);
}

void TransactionLayer::onTrying(const Data& key) {
  Tx* tx = find(key);
  if (!tx) return;
  tx->tryingTimer = 0;
  // Any response from the user makes the automatic 100 needless.
  if (tx->state != State::Trying) return;
  sendResponse(key, *SipMessage::makeResponse(*tx->request, 100));
}

// Ends the transaction at once instead of waiting for its timeout, and the user sees the same
// event. Server transactions vanish silently, and an empty or outdated key is ignored.
void TransactionLayer::transportFailure(const Data& key) {
  Tx* tx = find(key);
  if (!tx) return;
  bool client = tx->kind == Kind::ClientInvite || tx->kind == Kind::ClientNonInvite;
  bool report = client && (tx->state == State::Trying || tx->state == State::Proceeding);
  terminate(key);
  if (report && user_) user_->onClientTimeout(key);
}

}  // namespace sip
