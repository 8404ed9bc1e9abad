/*
 * Implements the usages that DialogUsageManager keeps per registration, subscription or page, on
 * the server and client side. Public actions first go through onSipThread, which passes the call
 * on when made from another thread, so state changes stay on one thread. Client usages store the
 * key of their current request in txKey_ and ignore responses and timeouts with another key.
 * Server usages keep the request and its key until they answer. Handlers may end a usage, hence
 * the isAlive() tests after them, and a finished usage leaves through removeUsage.
 */
#include "sip/Usages.h"

#include <ctime>

#include "sip/DialogUsageManager.h"
#include "sip/Log.h"

namespace sip {

namespace {
// The Contact's own expires parameter wins over the message's value. Only 1 to 9 digits are
// accepted, so std::stoi can neither throw nor overflow; other text falls through to the message.
int contactExpires(const NameAddr& c, const SipMessage& msg, int fallback) {
  auto e = c.params().get("expires");
  if (!e.empty() && e.size() < 10 && e.find_first_not_of("0123456789") == Data::npos) return std::stoi(e);
  return msg.expires(fallback);
}

// Leaves out port and parameters, so "sip:bob@host:5070;transport=tcp" in To gives "sip:bob@host"
// as the key for stored contacts.
Data aorOf(const SipMessage& msg) {
  NameAddr to = msg.to();
  const Uri& u = to.uri();
  return u.scheme() + ":" + (u.user().empty() ? Data() : u.user() + "@") + u.host();
}
}  // namespace

// ---- ServerRegistration

ServerRegistration::ServerRegistration(DialogUsageManager& dum, uint64_t id, const SipMessage& reg, const Data& txKey)
    : BaseUsage(dum, id), request_(std::make_unique<SipMessage>(reg)), txKey_(txKey), aor_(aorOf(reg)) {}

ServerRegistrationHandle ServerRegistration::getHandle() {
  return ServerRegistrationHandle(std::static_pointer_cast<ServerRegistration>(shared_from_this()));
}

// Compares the request with the stored contacts without changing them. Add outranks Remove, which
// outranks Refresh: one new contact plus one with expires 0 is an Add. Without a persistence
// manager nothing is known, so any contact with a lifetime counts as added. Throws ParseException
// for a bad wildcard.
ServerRegistration::Event ServerRegistration::classify() {
  auto contacts = request_->contacts();
  if (contacts.empty()) return Event::Query;
  for (auto& c : contacts)
    if (c.isAllContacts()) {
      // The fallback -1 makes a missing Expires header fail the test just like a non-zero one.
      if (contacts.size() != 1 || request_->expires(-1) != 0) throw ParseException("wildcard Contact needs Expires 0");
      return Event::RemoveAll;
    }
  auto* db = dum_.getRegistrationPersistenceManager();
  auto existing = db ? db->getContacts(aor_) : std::vector<ContactRecord>{};
  bool added = false, removed = false;
  for (auto& c : contacts) {
    // Rebuilt from the URI alone, so Contact parameters such as expires do not change the key.
    // accept() must build it the same way.
    Data key = NameAddr(c.uri()).toString();
    bool known = false;
    for (auto& r : existing) known = known || r.contact == key;
    if (contactExpires(c, *request_, dum_.profile().getDefaultRegistrationTime()) == 0) removed = true;
    else if (!known) added = true;
  }
  return added ? Event::Add : removed ? Event::Remove : Event::Refresh;
}

// Applies the request to the store, then answers with what the store holds. Setting answered_
// first makes a later accept() or reject() do nothing.
void ServerRegistration::accept(int code) {
  if (!onSipThread([this, code] { accept(code); })) return;
  if (answered_) return;
  answered_ = true;
  auto resp = SipMessage::makeResponse(*request_, code, {}, TransactionLayer::newTag());
  if (auto* db = dum_.getRegistrationPersistenceManager()) {
    // Stored expiry times are wall-clock seconds, unlike the millisecond time of the stack's
    // timers.
    int64_t now = int64_t(std::time(nullptr));
    try {
      auto contacts = request_->contacts();
      if (contacts.size() == 1 && contacts.front().isAllContacts()) {
        db->removeAll(aor_);
      } else {
        for (auto& c : contacts) {
          Data key = NameAddr(c.uri()).toString();
          int exp = contactExpires(c, *request_, dum_.profile().getDefaultRegistrationTime());
          if (exp == 0) db->remove(aor_, key);
          else db->addOrRefresh(aor_, key, now + exp);
        }
      }
    } catch (const ParseException& e) {
      SIP_LOG(Log::Warning, "REGISTER contact not stored: " << e.what());
    }
    // Read back after the update, so the response lists all current bindings of the address, not
    // just those in this request.
    for (auto& r : db->getContacts(aor_)) {
      NameAddr c(r.contact);
      // Converts the absolute time to seconds left: a record expiring at now + 3600 gives 3600,
      // one already past gives 0.
      c.params().set("expires", std::to_string(std::max<int64_t>(0, r.expiresAt - now)));
      resp->addHeader("Contact", c.toString());
    }
  }
  char date[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  resp->setHeader("Date", date);
  dum_.sendResponse(txKey_, *resp);
  dum_.removeUsage(id_);
}

void ServerRegistration::reject(int code) {
  if (!onSipThread([this, code] { reject(code); })) return;
  if (answered_) return;
  answered_ = true;
  dum_.sendResponse(txKey_, *SipMessage::makeResponse(*request_, code, {}, TransactionLayer::newTag()));
  dum_.removeUsage(id_);
}

void ServerRegistration::forceEnd() { reject(503); }

// ---- RefreshingUsage

RefreshingUsage::RefreshingUsage(DialogUsageManager& dum, uint64_t id, const SipMessage& req)
    : BaseUsage(dum, id), request_(std::make_unique<SipMessage>(req)) {}

// The old Via goes because the transaction layer adds one with a new branch only when none is
// present; a reused branch would look like a retransmission.
void RefreshingUsage::send() {
  request_->removeHeader("Via");
  txKey_ = dum_.sendRequestKey(*this, *request_);
}

// Takes over a request that was sent again under a new key. Without the new key its response would
// be ignored, and without the copy the next CSeq would count from the old request.
void RefreshingUsage::onResent(const Data& txKey, const Data& newKey, const SipMessage& req) {
  if (txKey != txKey_) return;
  txKey_ = newKey;
  *request_ = req;
  request_->removeHeader("Via");
}

void RefreshingUsage::sendNext() {
  request_->setCSeq(CSeq(request_->cseq().sequence + 1, request_->method()));
  send();
}

// Replaces any waiting refresh, so at most one timer runs per usage.
void RefreshingUsage::sendNextIn(int seconds) {
  cancelResend();
  auto self = weak_from_this();
  timer_ = dum_.getSipStack().timers().add(dum_.getSipStack().now() + int64_t(seconds) * 1000, [self, this] {
    // The weak pointer is tested before this is used, as the usage may be gone when the timer
    // fires.
    if (!self.lock()) return;
    timer_ = 0;
    sendNext();
  });
}

// Sends a last request with Expires 0 and keeps the usage until the answer comes; ending_ tells
// the response handling not to refresh again.
void RefreshingUsage::end() {
  if (!onSipThread([this] { end(); })) return;
  if (ending_) return;
  ending_ = true;
  cancelResend();
  request_->setHeader("Expires", "0");
  sendNext();
}

// Unlike end(), drops the usage without telling the peer.
void RefreshingUsage::forceEnd() {
  cancelResend();
  dum_.removeUsage(id_);
}

void RefreshingUsage::cancelResend() {
  dum_.getSipStack().timers().cancel(timer_);
  timer_ = 0;
}

// ---- ClientRegistration

ClientRegistrationHandle ClientRegistration::getHandle() {
  return ClientRegistrationHandle(std::static_pointer_cast<ClientRegistration>(shared_from_this()));
}

// Handles final responses only. Success schedules the next refresh or completes an end(); failure
// asks the handler whether to retry.
void ClientRegistration::onResponse(const SipMessage& resp, const Data& txKey) {
  if (txKey != txKey_ || resp.statusCode() < 200) return;
  auto* h = dum_.clientRegistrationHandler();
  if (resp.statusCode() < 300) {
    if (ending_) {
      if (h) h->onRemoved(getHandle(), resp);
      dum_.removeUsage(id_);
      return;
    }
    // Begins with the requested lifetime, then takes the one granted to our own contact, found by
    // host and port because the response may list other devices too.
    int granted = request_->expires(dum_.profile().getDefaultRegistrationTime());
    for (auto& c : resp.contacts()) {
      if (c.uri().host() == request_->contacts().front().uri().host() &&
          c.uri().port() == request_->contacts().front().uri().port())
        granted = contactExpires(c, resp, granted);
    }
    if (h) h->onSuccess(getHandle(), resp);
    // Refreshes at nine tenths of the lifetime, before it runs out: 3600 seconds gives 3240. A
    // lifetime of 1 would round down to 0, so the wait is at least 1.
    if (isAlive() && granted > 0) sendNextIn(std::max(1, granted * 9 / 10));
    return;
  }
  // A negative answer gives up, 0 means the profile's retry time, and a positive one is the wait
  // in seconds. With no handler the registration fails at once.
  int retry = h ? h->onRequestRetry(getHandle(), dum_.profile().getDefaultRegistrationRetryTime(), resp) : -1;
  if (!isAlive()) return;
  if (retry < 0 || ending_) {
    if (h) h->onFailure(getHandle(), resp);
    dum_.removeUsage(id_);
    return;
  }
  sendNextIn(retry ? retry : std::max(1, dum_.profile().getDefaultRegistrationRetryTime()));
}

void ClientRegistration::onTimeout(const Data& txKey) {
  if (txKey != txKey_) return;
  // A locally made 408 sends a timeout down the same path as a failure response.
  auto r = SipMessage::makeResponse(*request_, 408);
  onResponse(*r, txKey);
}

// ---- ServerPagerMessage

ServerPagerMessage::ServerPagerMessage(DialogUsageManager& dum, uint64_t id, const SipMessage& msg, const Data& txKey)
    : BaseUsage(dum, id), request_(std::make_unique<SipMessage>(msg)), txKey_(txKey) {}

ServerPagerMessageHandle ServerPagerMessage::getHandle() {
  return ServerPagerMessageHandle(std::static_pointer_cast<ServerPagerMessage>(shared_from_this()));
}

// Only builds the response, so the caller can still change it; nothing goes out until send().
std::shared_ptr<SipMessage> ServerPagerMessage::accept(int code) {
  return SipMessage::makeResponse(*request_, code, {}, TransactionLayer::newTag());
}

std::shared_ptr<SipMessage> ServerPagerMessage::reject(int code) {
  return SipMessage::makeResponse(*request_, code, {}, TransactionLayer::newTag());
}

void ServerPagerMessage::send(const std::shared_ptr<SipMessage>& response) {
  if (!onSipThread([this, response] { send(response); })) return;
  if (answered_ || !response) return;
  answered_ = true;
  dum_.sendResponse(txKey_, *response);
  dum_.removeUsage(id_);
}

void ServerPagerMessage::forceEnd() { send(reject(503)); }

// ---- ClientPagerMessage

ClientPagerMessage::ClientPagerMessage(DialogUsageManager& dum, uint64_t id, std::unique_ptr<SipMessage> request)
    : BaseUsage(dum, id), request_(std::move(request)) {}

ClientPagerMessageHandle ClientPagerMessage::getHandle() {
  return ClientPagerMessageHandle(std::static_pointer_cast<ClientPagerMessage>(shared_from_this()));
}

// The contents move into a shared_ptr so that the lambda passed to the SIP thread can be copied.
void ClientPagerMessage::page(std::unique_ptr<Contents> contents) {
  std::shared_ptr<Contents> shared(std::move(contents));
  if (!onSipThread([this, shared] { page(shared ? shared->clone() : nullptr); })) return;
  if (!shared) return;
  queue_.push_back(shared->clone());
  sendNext();
}

// Sends the oldest queued message if none is in flight, which a non-empty txKey_ marks. Messages
// thus go out one at a time and in order, each with the next CSeq.
void ClientPagerMessage::sendNext() {
  if (!txKey_.empty() || queue_.empty()) return;
  inFlight_ = std::move(queue_.front());
  queue_.pop_front();
  request_->setCSeq(CSeq(request_->cseq().sequence + 1, "MESSAGE"));
  request_->removeHeader("Via");
  request_->setContents(*inFlight_);
  txKey_ = dum_.sendRequestKey(*this, *request_);
}

void ClientPagerMessage::onResent(const Data& txKey, const Data& newKey, const SipMessage& req) {
  if (txKey != txKey_) return;
  txKey_ = newKey;
  *request_ = req;
}

// On failure the handler gets the unsent contents back. Clearing the key is what lets sendNext()
// go on to the next message, after success and failure alike.
void ClientPagerMessage::onResponse(const SipMessage& resp, const Data& txKey) {
  if (txKey != txKey_ || resp.statusCode() < 200) return;
  txKey_.clear();
  auto* h = dum_.clientPagerHandler();
  if (h) {
    if (resp.statusCode() < 300) h->onSuccess(getHandle(), resp);
    else h->onFailure(getHandle(), resp, std::move(inFlight_));
  }
  inFlight_.reset();
  if (isAlive()) sendNext();
}

void ClientPagerMessage::onTimeout(const Data& txKey) {
  if (txKey != txKey_) return;
  auto r = SipMessage::makeResponse(*request_, 408);
  onResponse(*r, txKey);
}

void ClientPagerMessage::end() {
  if (!onSipThread([this] { end(); })) return;
  queue_.clear();
  dum_.removeUsage(id_);
}

// ---- ClientSubscription

ClientSubscriptionHandle ClientSubscription::getHandle() {
  return ClientSubscriptionHandle(std::static_pointer_cast<ClientSubscription>(shared_from_this()));
}

// A failure, or any final response after end(), finishes the subscription; another success
// schedules the refresh.
void ClientSubscription::onResponse(const SipMessage& resp, const Data& txKey) {
  if (txKey != txKey_ || resp.statusCode() < 200) return;
  if (resp.statusCode() >= 300) {
    finish(&resp);
    return;
  }
  if (ending_) {
    finish(&resp);
    return;
  }
  auto tag = resp.to().params().get("tag");
  // The first success brings the remote tag. It goes into To so that refreshes stay in the dialog,
  // and the dialog is registered so that incoming NOTIFYs reach this usage.
  if (remoteTag_.empty() && !tag.empty()) {
    remoteTag_ = tag;
    NameAddr to = request_->to();
    to.params().set("tag", tag);
    request_->setTo(to);
    dum_.addDialog(request_->callId(), request_->from().params().get("tag"), tag, id_);
  }
  int expires = resp.expires(request_->expires(0));
  if (expires > 0) sendNextIn(std::max(1, expires * 9 / 10));
}

void ClientSubscription::onTimeout(const Data& txKey) {
  if (txKey != txKey_) return;
  auto r = SipMessage::makeResponse(*request_, 408);
  finish(r.get());
}

// Answers a NOTIFY before calling the handler, so slow handler code does not make the peer
// retransmit.
void ClientSubscription::onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) {
  if (req->method() != "NOTIFY") {
    dum_.sendResponse(txKey, *SipMessage::makeResponse(*req, 501));
    return;
  }
  dum_.sendResponse(txKey, *SipMessage::makeResponse(*req, 200));
  auto* h = dum_.clientSubscriptionHandler(event_);
  Data state = toLower(trim(req->header("Subscription-State")));
  // rfind at position 0 is a prefix test, so "terminated;reason=timeout" matches. A state that is
  // neither terminated nor pending, even a missing one, is treated as active.
  if (state.rfind("terminated", 0) == 0) {
    finish(req.get());
    return;
  }
  if (!h) return;
  if (state.rfind("pending", 0) == 0) h->onUpdatePending(getHandle(), *req);
  else h->onUpdateActive(getHandle(), *req);
}

void ClientSubscription::finish(const SipMessage* msg) {
  cancelResend();
  if (auto* h = dum_.clientSubscriptionHandler(event_)) h->onTerminated(getHandle(), msg);
  dum_.removeUsage(id_);
}

// ---- ServerSubscription

ServerSubscription::ServerSubscription(DialogUsageManager& dum, uint64_t id, const SipMessage& sub, const Data& txKey)
    : BaseUsage(dum, id),
      request_(std::make_unique<SipMessage>(sub)),
      txKey_(txKey),
      event_(sub.header("Event")),
      localTag_(TransactionLayer::newTag()),
      expires_(sub.expires(3600)) {}

ServerSubscriptionHandle ServerSubscription::getHandle() {
  return ServerSubscriptionHandle(std::static_pointer_cast<ServerSubscription>(shared_from_this()));
}

// A refresh calls this again, so the old timer is cancelled first; otherwise it would end the
// subscription at the former time.
void ServerSubscription::expireIn(int seconds) {
  dum_.getSipStack().timers().cancel(timer_);
  auto self = weak_from_this();
  timer_ = dum_.getSipStack().timers().add(dum_.getSipStack().now() + int64_t(seconds) * 1000, [self, this] {
    if (!self.lock()) return;
    timer_ = 0;
    end();
  });
}

// Registers the dialog with our tag as local and the subscriber's From tag as remote, so that
// refreshes are routed here.
void ServerSubscription::accept(int code) {
  if (!onSipThread([this, code] { accept(code); })) return;
  if (accepted_ || !isAlive()) return;
  accepted_ = true;
  auto resp = SipMessage::makeResponse(*request_, code, {}, localTag_);
  resp->setHeader("Expires", std::to_string(expires_));
  dum_.fillContact(*resp);
  dum_.sendResponse(txKey_, *resp);
  dum_.addDialog(request_->callId(), localTag_, request_->from().params().get("tag"), id_);
  // Expires 0 asks for the state just once: end() sends the closing NOTIFY at once, as accepted_
  // is already set.
  if (expires_ == 0) {
    end();
    return;
  }
  expireIn(expires_);
}

void ServerSubscription::reject(int code) {
  if (!onSipThread([this, code] { reject(code); })) return;
  if (accepted_ || !isAlive()) return;
  dum_.sendResponse(txKey_, *SipMessage::makeResponse(*request_, code, {}, localTag_));
  if (auto* h = dum_.serverSubscriptionHandler(event_)) h->onTerminated(getHandle());
  dum_.removeUsage(id_);
}

// Builds a request in the opposite direction to the SUBSCRIBE, so its To with our tag becomes From
// and its From becomes To. cseq_ rises with each one.
std::unique_ptr<SipMessage> ServerSubscription::makeNotify(const Data& state) {
  auto contacts = request_->contacts();
  auto n = SipMessage::makeRequest("NOTIFY", contacts.empty() ? request_->from().uri() : contacts.front().uri());
  NameAddr from = request_->to();
  from.params().set("tag", localTag_);
  n->setHeader("Max-Forwards", "70");
  n->setFrom(from);
  n->setTo(request_->from());
  n->setHeader("Call-ID", request_->callId());
  n->setCSeq(CSeq(++cseq_, "NOTIFY"));
  n->setHeader("Event", event_);
  n->setHeader("Subscription-State", state);
  Uri flow("sip:" + request_->source().address + ":" + std::to_string(request_->source().port));
  if (request_->source().type == TCP) flow.params().set("transport", "tcp");
  if (!request_->source().address.empty()) n->setForceTarget(flow);
  dum_.fillContact(*n);
  return n;
}

void ServerSubscription::notify(const Contents* body) {
  // body belongs to the caller and may be gone by the time the SIP thread runs the lambda, so a
  // clone is passed on.
  std::shared_ptr<Contents> copy(body ? body->clone() : nullptr);
  if (!onSipThread([this, copy] { notify(copy.get()); })) return;
  if (!accepted_ || !isAlive()) return;
  auto n = makeNotify("active;expires=" + std::to_string(expires_));
  if (body) n->setContents(*body);
  dum_.sendRequestKey(*this, *n);
}

// An accepted subscription closes with a terminated NOTIFY; one never answered gets a 481, so that
// its transaction does not stay open.
void ServerSubscription::end() {
  if (!onSipThread([this] { end(); })) return;
  if (!isAlive()) return;
  dum_.getSipStack().timers().cancel(timer_);
  if (accepted_) dum_.sendRequestKey(*this, *makeNotify("terminated;reason=timeout"));
  else dum_.sendResponse(txKey_, *SipMessage::makeResponse(*request_, 481));
  if (auto* h = dum_.serverSubscriptionHandler(event_)) h->onTerminated(getHandle());
  dum_.removeUsage(id_);
}

void ServerSubscription::onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) {
  if (req->method() != "SUBSCRIBE") {
    dum_.sendResponse(txKey, *SipMessage::makeResponse(*req, 501));
    return;
  }
  // A refresh without Expires keeps the previous duration; 0 ends the subscription after the 200
  // has been sent.
  expires_ = req->expires(expires_);
  auto resp = SipMessage::makeResponse(*req, 200);
  resp->setHeader("Expires", std::to_string(expires_));
  dum_.sendResponse(txKey, *resp);
  if (expires_ == 0) end();
  else expireIn(expires_);
}

}  // namespace sip
