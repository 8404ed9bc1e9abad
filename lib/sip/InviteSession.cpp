/*
 * Runs both ends of an INVITE dialog on the SIP thread. The server side answers the INVITE and
 * repeats its 2xx until the ACK arrives; the client side follows the responses, sends the ACK and
 * can cancel. The common base builds in-dialog requests, sends INFO and MESSAGE one at a time, and
 * holds one incoming request until it is answered. Application calls made on another thread are
 * posted, which is why the session state has no locks. Sessions end through terminate, and handler
 * callbacks may end one too, so the state is tested again after many of them.
 */
#include "sip/InviteSession.h"

#include <algorithm>
#include <random>

#include "sip/DialogUsageManager.h"
#include "sip/Log.h"

namespace sip {

namespace {
// A missing body, another content type and malformed SDP all give nullopt, so callers carry on as
// if no SDP had been sent.
std::optional<SdpContents> sdpOf(const SipMessage& msg) {
  if (!msg.hasBody() || !(msg.contentType() == SdpContents::defaultType())) return std::nullopt;
  try {
    return SdpContents(msg.body(), msg.contentType());
  } catch (const ParseException& e) {
    SIP_LOG(Log::Warning, "malformed SDP in " << msg.brief() << ": " << e.what());
    return std::nullopt;
  }
}

// Builds a URI that leads back to the address and port a message came from. An address containing
// a colon is IPv6 and needs brackets to keep it apart from the port.
Uri flowUri(const Tuple& t) {
  Uri u("sip:" + (t.address.find(':') != Data::npos ? "[" + t.address + "]" : t.address) + ":" +
        std::to_string(t.port));
  if (t.type == TCP) u.params().set("transport", "tcp");
  return u;
}
}  // namespace

// ---- InviteSession

InviteSessionHandler* InviteSession::handler() { return dum_.inviteHandler(); }

// shared_from_this needs a shared_ptr that already owns the session, so this cannot be called from
// a constructor.
InviteSessionHandle InviteSession::getSessionHandle() {
  return InviteSessionHandle(std::static_pointer_cast<InviteSession>(shared_from_this()));
}

// Only stores the SDP; accept later puts it in the 2xx, or sendAck in the ACK. The lambda holds a
// copy because the caller's object may be gone by the time a posted call runs.
void InviteSession::provideOffer(const SdpContents& offer) {
  if (!onSipThread([this, offer] { provideOffer(offer); })) return;
  localSdp_ = offer;
}

// On the client side, an answer given inside onOffer is stored at once and so is in place when
// onResponse goes on to sendAck.
void InviteSession::provideAnswer(const SdpContents& answer) {
  if (!onSipThread([this, answer] { provideAnswer(answer); })) return;
  localSdp_ = answer;
}

Uri InviteSession::dialogTarget() const { return remoteTarget_; }

// Each call uses up one CSeq number, so build a request only when the number may be spent. When
// the peer's flow is known, the request is forced onto it instead of being routed by
// remoteTarget_.
std::unique_ptr<SipMessage> InviteSession::makeInDialog(const Data& method) {
  auto req = SipMessage::makeRequest(method, remoteTarget_);
  for (auto& r : routeSet_) req->addHeader("Route", r);
  req->setHeader("Max-Forwards", "70");
  req->setFrom(localAddr_);
  req->setTo(remoteAddr_);
  req->setHeader("Call-ID", callId_);
  req->setCSeq(CSeq(++localCSeq_, method));
  if (!dum_.profile().getUserAgent().empty()) req->setHeader("User-Agent", dum_.profile().getUserAgent());
  if (!peerFlow_.address.empty()) req->setForceTarget(flowUri(peerFlow_));
  return req;
}

void InviteSession::sendBye() {
  auto bye = makeInDialog("BYE");
  byeTxKey_ = dum_.sendRequestKey(*this, *bye);
}

// The state changes before anything else, so a second call, or an end() made from inside
// onTerminated, returns without effect. removeUsage comes last because the handler still receives
// a handle to this session.
void InviteSession::terminate(InviteSessionHandler::TerminatedReason reason, const SipMessage* related) {
  if (state_ == State::Terminated) return;
  state_ = State::Terminated;
  cancelTimers();
  // a pending in-dialog request still gets its answer
  if (pendingNit_) respondInDialog(*pendingNit_, pendingNitKey_, 481);
  // Cleared before the callback, so that an acceptNIT or rejectNIT made there does not answer the
  // request twice.
  pendingNit_.reset();
  if (auto* h = handler()) h->onTerminated(getSessionHandle(), reason, related);
  dum_.removeUsage(id_);
}

void InviteSession::respondInDialog(const SipMessage& req, const Data& txKey, int code) {
  auto resp = SipMessage::makeResponse(req, code);
  dum_.sendResponse(txKey, *resp);
}

void InviteSession::onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) {
  const Data& m = req->method();
  if (m == "BYE") {
    respondInDialog(*req, txKey, 200);
    terminate(InviteSessionHandler::RemoteBye, req.get());
    return;
  }
  if (m == "INFO" || m == "MESSAGE") {
    // Only one incoming INFO or MESSAGE is held at a time. A second one gets 500 with a random
    // Retry-After of 0 to 10 seconds, which spreads out the retries.
    if (pendingNit_) {
      static thread_local std::mt19937 rng{std::random_device{}()};
      auto resp = SipMessage::makeResponse(*req, 500);
      resp->setHeader("Retry-After", std::to_string(rng() % 11));
      dum_.sendResponse(txKey, *resp);
      return;
    }
    // A copy is kept because req is destroyed on return while the application may answer later. It
    // is stored before the handler runs, so an answer from within the callback finds it.
    pendingNit_ = std::make_unique<SipMessage>(*req);
    pendingNitKey_ = txKey;
    auto* h = handler();
    if (m == "INFO") {
      if (h) h->onInfo(getSessionHandle(), *req);
      else acceptNIT(200);
    } else {
      if (h) h->onMessage(getSessionHandle(), *req);
      // a MESSAGE the application left unanswered is accepted
      if (pendingNit_ && pendingNitKey_ == txKey) acceptNIT(200);
    }
    return;
  }
  if (m == "INVITE") {
    // re-INVITE: the session is kept as it is, the same SDP answered again
    if (!localSdp_ || state_ != State::Connected) {
      // A connected session with no local SDP to repeat refuses with 488. One that is not
      // connected, for example still waiting for its ACK, replies 491 so that the peer tries again
      // later.
      respondInDialog(*req, txKey, state_ == State::Connected ? 488 : 491);
      return;
    }
    auto ok = SipMessage::makeResponse(*req, 200);
    dum_.fillContact(*ok);
    ok->setContents(*localSdp_);
    dum_.sendResponse(txKey, *ok);
    return;
  }
  respondInDialog(*req, txKey, 501);
}

// The first answer wins: it clears pendingNit_, and later calls find nothing to answer.
void InviteSession::acceptNIT(int code, const Contents* body) {
  // The body is cloned before the thread check because a posted call outlives the caller's
  // pointer. It is a shared_ptr because std::function needs captures that can be copied.
  std::shared_ptr<Contents> copy(body ? body->clone() : nullptr);
  if (!onSipThread([this, code, copy] { acceptNIT(code, copy.get()); })) return;
  if (!pendingNit_) return;
  auto resp = SipMessage::makeResponse(*pendingNit_, code);
  if (body) resp->setContents(*body);
  pendingNit_.reset();
  dum_.sendResponse(pendingNitKey_, *resp);
}

// A code below 300 would not be a refusal and is replaced: rejectNIT(200) sends 488,
// rejectNIT(403) sends 403.
void InviteSession::rejectNIT(int code) {
  if (!onSipThread([this, code] { rejectNIT(code); })) return;
  if (!pendingNit_) return;
  auto resp = SipMessage::makeResponse(*pendingNit_, code < 300 ? 488 : code);
  pendingNit_.reset();
  dum_.sendResponse(pendingNitKey_, *resp);
}

void InviteSession::info(const Contents& body) { sendNit("INFO", body); }
void InviteSession::message(const Contents& body) { sendNit("MESSAGE", body); }

void InviteSession::sendNit(const Data& method, const Contents& body) {
  std::shared_ptr<Contents> copy(body.clone());
  if (!onSipThread([this, method, copy] { sendNit(method, *copy); })) return;
  // In other states the request is dropped without a callback.
  if (state_ != State::Connected && state_ != State::Accepted) return;
  nitQueue_.push_back({method, body.clone()});
  sendNextNit();
}

// A non-empty nitTxKey_ means a request is still outstanding. With two quick info calls, the
// second waits in nitQueue_ until onResponse sees the final response to the first.
void InviteSession::sendNextNit() {
  if (!nitTxKey_.empty() || nitQueue_.empty()) return;
  auto next = std::move(nitQueue_.front());
  nitQueue_.pop_front();
  auto req = makeInDialog(next.method);
  req->setContents(*next.body);
  nitMethod_ = next.method;
  nitTxKey_ = dum_.sendRequestKey(*this, *req);
}

// Handles only the final response to the outstanding INFO or MESSAGE; provisional responses and
// those to a BYE are ignored.
void InviteSession::onResponse(const SipMessage& resp, const Data& txKey) {
  if (txKey.empty() || txKey != nitTxKey_ || resp.statusCode() < 200) return;
  // Cleared before the callback, so a handler that sends another request there is not blocked by
  // the finished one.
  nitTxKey_.clear();
  bool ok = resp.statusCode() < 300;
  if (auto* h = handler()) {
    if (nitMethod_ == "INFO") ok ? h->onInfoSuccess(getSessionHandle(), resp) : h->onInfoFailure(getSessionHandle(), resp);
    else ok ? h->onMessageSuccess(getSessionHandle(), resp) : h->onMessageFailure(getSessionHandle(), resp);
  }
  if (isAlive()) sendNextNit();
}

// Reports the timeout as a locally made 408, so the failure callback and the queue work as for a
// real response. The request built for it is never sent but takes a CSeq number, so the next real
// one skips a number.
void InviteSession::onTimeout(const Data& txKey) {
  if (txKey != nitTxKey_) return;
  auto timeout = SipMessage::makeResponse(*makeInDialog(nitMethod_), 408);
  onResponse(*timeout, txKey);
}

// ---- ServerInviteSession

ServerInviteSession::ServerInviteSession(DialogUsageManager& dum, uint64_t id, const SipMessage& invite,
                                         const Data& txKey)
    : InviteSession(dum, id), invite_(std::make_unique<SipMessage>(invite)), txKey_(txKey) {
  // The peer sent this INVITE, so From describes the remote side and To the local one. Our tag is
  // added to localAddr_ so that later requests carry the same tag as the responses.
  callId_ = invite.callId();
  remoteAddr_ = invite.from();
  remoteTag_ = remoteAddr_.params().get("tag");
  localAddr_ = invite.to();
  localTag_ = TransactionLayer::newTag();
  localAddr_.params().set("tag", localTag_);
  auto contacts = invite.contacts();
  remoteTarget_ = contacts.empty() ? remoteAddr_.uri() : contacts.front().uri();
  // The callee uses Record-Route in the order received; the client side has to reverse it.
  routeSet_ = invite.headers("Record-Route");
  peerFlow_ = invite.source();
  remoteSdp_ = sdpOf(invite);
  localCSeq_ = 0;
}

ServerInviteSessionHandle ServerInviteSession::getHandle() {
  return ServerInviteSessionHandle(std::static_pointer_cast<ServerInviteSession>(shared_from_this()));
}

void ServerInviteSession::provisional(int code) {
  if (!onSipThread([this, code] { provisional(code); })) return;
  if (answered_ || state_ == State::Terminated) return;
  auto resp = SipMessage::makeResponse(*invite_, code, {}, localTag_);
  dum_.fillContact(*resp);
  dum_.sendResponse(txKey_, *resp);
}

// Local SDP must be provided before this call to go out in the 2xx. The response is kept in ok_
// for retransmission.
void ServerInviteSession::accept(int code) {
  if (!onSipThread([this, code] { accept(code); })) return;
  if (answered_ || state_ == State::Terminated) return;
  ok_ = SipMessage::makeResponse(*invite_, code, {}, localTag_);
  dum_.fillContact(*ok_);
  if (localSdp_) ok_->setContents(*localSdp_);
  // The INVITE had no SDP, so ours is the offer and onAck must look for the answer in the ACK.
  offeredIn2xx_ = !remoteSdp_ && localSdp_;
  answered_ = true;
  state_ = State::Accepted;
  dum_.sendResponse(txKey_, *ok_);
  interval_ = Timer::T1();
  auto& timers = dum_.getSipStack().timers();
  int64_t now = dum_.getSipStack().now();
  // The timers hold only a weak pointer, so they do not keep the session alive, and this is not
  // touched once it is gone.
  auto self = weak_from_this();
  retransmitTimer_ = timers.add(now + interval_, [self, this] {
    if (auto s = self.lock()) retransmit2xx();
  });
  ackTimer_ = timers.add(now + Timer::TB(), [self, this] {
    if (auto s = self.lock()) ackTimeout();
  });
}

// Repeats the 2xx at doubling intervals capped at T2. If T1 is 500 ms and T2 is 4000 ms, the waits
// are 500, 1000, 2000, 4000 and then 4000 each time, until the ACK arrives or ackTimeout ends the
// session.
void ServerInviteSession::retransmit2xx() {
  retransmitTimer_ = 0;
  if (state_ != State::Accepted) return;
  dum_.getSipStack().transactions().sendStateless(*ok_);
  interval_ = std::min(interval_ * 2, Timer::T2());
  auto self = weak_from_this();
  retransmitTimer_ = dum_.getSipStack().timers().add(dum_.getSipStack().now() + interval_, [self, this] {
    if (auto s = self.lock()) retransmit2xx();
  });
}

// Also covers an end() made while waiting for the ACK: that only sets endAfterAck_, so without an
// ACK the BYE is sent from here and the reason is Timeout.
void ServerInviteSession::ackTimeout() {
  ackTimer_ = 0;
  if (state_ != State::Accepted) return;
  if (auto* h = handler()) h->onAckNotReceived(getSessionHandle());
  if (!isAlive() || state_ == State::Terminated) return;
  sendBye();
  terminate(InviteSessionHandler::Timeout, nullptr);
}

void ServerInviteSession::cancelTimers() {
  auto& timers = dum_.getSipStack().timers();
  timers.cancel(retransmitTimer_);
  timers.cancel(ackTimer_);
  retransmitTimer_ = ackTimer_ = 0;
}

// The warning is copied because a posted call may run after the caller's object is gone. A code
// below 300 is sent as 500, so a rejection never accepts the call.
void ServerInviteSession::reject(int code, const WarningCategory* warning) {
  std::optional<WarningCategory> w;
  if (warning) w = *warning;
  if (!onSipThread([this, code, w] { reject(code, w ? &*w : nullptr); })) return;
  if (answered_ || state_ == State::Terminated) return;
  answered_ = true;
  auto resp = SipMessage::makeResponse(*invite_, code < 300 ? 500 : code, {}, localTag_);
  if (warning) resp->setHeader("Warning", warning->toString());
  if (!dum_.profile().getUserAgent().empty()) resp->setHeader("User-Agent", dum_.profile().getUserAgent());
  dum_.sendResponse(txKey_, *resp);
  terminate(InviteSessionHandler::Rejected, resp.get());
}

void ServerInviteSession::end() {
  if (!onSipThread([this] { end(); })) return;
  switch (state_) {
    case State::Early: {
      answered_ = true;
      auto resp = SipMessage::makeResponse(*invite_, 480, {}, localTag_);
      dum_.sendResponse(txKey_, *resp);
      terminate(InviteSessionHandler::LocalBye, nullptr);
      break;
    }
    case State::Accepted:
      // The callee may not send BYE before the ACK to its 2xx has arrived, so the request is noted
      // and onAck carries it out.
      endAfterAck_ = true;
      break;
    case State::Connected:
      sendBye();
      terminate(InviteSessionHandler::LocalBye, nullptr);
      break;
    case State::Terminated:
      break;
  }
}

// A repeated ACK finds the state no longer Accepted and is ignored. Stopping the timers first ends
// the 2xx retransmissions.
void ServerInviteSession::onAck(const SipMessage& ack) {
  if (state_ != State::Accepted) return;
  cancelTimers();
  state_ = State::Connected;
  auto* h = handler();
  if (offeredIn2xx_) {
    if (auto sdp = sdpOf(ack)) {
      remoteSdp_ = sdp;
      if (h) h->onAnswer(getSessionHandle(), ack, *remoteSdp_);
    }
  }
  if (!isAlive() || state_ != State::Connected) return;
  if (h) h->onConnected(getSessionHandle(), ack);
  if (h && isAlive() && state_ == State::Connected) h->onConnectedConfirmed(getSessionHandle(), ack);
  // Carries out an end() requested before the ACK. The state test prevents a second BYE when a
  // callback has already ended the session.
  if (endAfterAck_ && isAlive() && state_ == State::Connected) {
    sendBye();
    terminate(InviteSessionHandler::LocalBye, nullptr);
  }
}

// A CANCEL that arrives after the final answer changes nothing. Otherwise the INVITE itself is
// answered with 487.
void ServerInviteSession::onCancel(const SipMessage& cancel) {
  if (answered_ || state_ == State::Terminated) return;
  answered_ = true;
  dum_.sendResponse(txKey_, *SipMessage::makeResponse(*invite_, 487, {}, localTag_));
  terminate(InviteSessionHandler::RemoteCancel, &cancel);
}

void ServerInviteSession::onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) {
  InviteSession::onDialogRequest(std::move(req), txKey);
}

// ---- ClientInviteSession

ClientInviteSession::ClientInviteSession(DialogUsageManager& dum, uint64_t id, const SipMessage& invite)
    : InviteSession(dum, id), invite_(std::make_unique<SipMessage>(invite)) {
  callId_ = invite.callId();
  localAddr_ = invite.from();
  localTag_ = localAddr_.params().get("tag");
  remoteAddr_ = invite.to();
  remoteTarget_ = invite.requestUri();
  // Later requests count on from the INVITE: after CSeq 1 the first in-dialog request has 2.
  localCSeq_ = invite.cseq().sequence;
  if (auto sdp = sdpOf(invite)) {
    localSdp_ = sdp;
    offered_ = true;
  }
}

ClientInviteSessionHandle ClientInviteSession::getHandle() {
  return ClientInviteSessionHandle(std::static_pointer_cast<ClientInviteSession>(shared_from_this()));
}

// Separate from the constructor because weak_from_this works only once a shared_ptr owns the
// session. A stale call time of 0 or less sets no timer.
void ClientInviteSession::start(const Data& txKey) {
  txKey_ = txKey;
  int stale = dum_.profile().getDefaultStaleCallTime();
  if (stale > 0) {
    auto self = weak_from_this();
    staleTimer_ = dum_.getSipStack().timers().add(dum_.getSipStack().now() + int64_t(stale) * 1000, [self, this] {
      if (auto s = self.lock()) staleCall();
    });
  }
}

void ClientInviteSession::cancelTimers() {
  dum_.getSipStack().timers().cancel(staleTimer_);
  staleTimer_ = 0;
}

// After a resend, the key, request and CSeq must follow the new INVITE. Otherwise its responses
// would not match txKey_ and the ACK would carry the old number.
void ClientInviteSession::onResent(const Data& txKey, const Data& newKey, const SipMessage& req) {
  if (txKey != txKey_) return;
  txKey_ = newKey;
  *invite_ = req;
  localCSeq_ = req.cseq().sequence;
}

void ClientInviteSession::onResponse(const SipMessage& resp, const Data& txKey) {
  if (!txKey.empty() && txKey != txKey_) {
    InviteSession::onResponse(resp, txKey);
    return;
  }
  if (resp.method() != "INVITE") return;
  int code = resp.statusCode();
  auto* h = handler();
  if (code < 200) {
    if (final_ || code == 100) return;
    NameAddr to = resp.to();
    // A To tag on a provisional response opens an early dialog. newSessionFired_ keeps the later
    // 2xx from announcing the session again.
    if (!newSessionFired_ && to.params().exists("tag")) {
      newSessionFired_ = true;
      if (h) h->onNewSession(getHandle(), offered_ ? InviteSessionHandler::Answer : InviteSessionHandler::None, resp);
    }
    if (!isAlive()) return;
    if (auto sdp = sdpOf(resp); sdp && h) h->onEarlyMedia(getHandle(), resp, *sdp);
    if (isAlive() && h) h->onProvisional(getHandle(), resp);
    return;
  }
  if (code < 300) {
    // A repeated 2xx means the peer has not seen the ACK, so the same one is sent again without
    // further callbacks.
    if (final_) {
      if (ack_) dum_.getSipStack().transactions().sendRequest(*ack_);
      return;
    }
    final_ = true;
    cancelTimers();
    remoteAddr_ = resp.to();
    remoteTag_ = remoteAddr_.params().get("tag");
    auto contacts = resp.contacts();
    if (!contacts.empty()) remoteTarget_ = contacts.front().uri();
    routeSet_ = resp.headers("Record-Route");
    // A response lists the proxy nearest the callee first, and the caller must go through them the
    // other way round: "P2, P1" becomes P1, P2.
    std::reverse(routeSet_.begin(), routeSet_.end());
    peerFlow_ = resp.source();
    dum_.addDialog(callId_, localTag_, remoteTag_, id_);
    if (!newSessionFired_) {
      newSessionFired_ = true;
      if (h) h->onNewSession(getHandle(), offered_ ? InviteSessionHandler::Answer : InviteSessionHandler::Offer, resp);
    }
    if (!isAlive() || state_ == State::Terminated) return;
    if (auto sdp = sdpOf(resp)) {
      remoteSdp_ = sdp;
      // If the INVITE carried our offer, this SDP is the answer; otherwise it is the peer's offer.
      // The callback runs before sendAck so that an answer can still go into the ACK.
      if (h) offered_ ? h->onAnswer(getSessionHandle(), resp, *sdp) : h->onOffer(getSessionHandle(), resp, *sdp);
    }
    if (!isAlive() || state_ == State::Terminated) return;
    sendAck(resp);
    state_ = State::Connected;
    if (h) h->onConnected(getHandle(), resp);
    return;
  }
  // A 302 reaches onRedirected and then onFailure; a 486 reaches onFailure only.
  final_ = true;
  if (code < 400 && h) h->onRedirected(getHandle(), resp);
  if (isAlive() && h) h->onFailure(getHandle(), resp);
  terminate(InviteSessionHandler::Rejected, &resp);
}

// The ACK to a 2xx is a request of its own with a new branch, but it must repeat the CSeq number
// of the INVITE. makeInDialog would raise that number, so the request is built here.
void ClientInviteSession::sendAck(const SipMessage& ok) {
  ack_ = SipMessage::makeRequest("ACK", remoteTarget_);
  for (auto& r : routeSet_) ack_->addHeader("Route", r);
  ack_->setHeader("Max-Forwards", "70");
  ack_->setFrom(localAddr_);
  ack_->setHeader("To", ok.header("To"));
  ack_->setHeader("Call-ID", callId_);
  ack_->setCSeq(CSeq(invite_->cseq().sequence, "ACK"));
  if (!dum_.profile().getUserAgent().empty()) ack_->setHeader("User-Agent", dum_.profile().getUserAgent());
  if (!offered_ && localSdp_) ack_->setContents(*localSdp_);
  if (invite_->getForceTarget()) ack_->setForceTarget(*invite_->getForceTarget());
  else if (!peerFlow_.address.empty()) ack_->setForceTarget(flowUri(peerFlow_));
  // The Via names the local address used to reach the destination. If the target does not resolve,
  // UDP and the wildcard address are used.
  ack_->pushVia(Via([&] {
    Via v;
    auto dest = dum_.getSipStack().resolve(ack_->getForceTarget() ? *ack_->getForceTarget() : remoteTarget_);
    Tuple local = dest ? dum_.getSipStack().localFor(*dest) : Tuple{};
    v.transport = dest ? toString(dest->type) : "UDP";
    v.host = local.address.empty() ? Data("0.0.0.0") : local.address;
    v.port = local.port;
    v.params.set("branch", TransactionLayer::newBranch());
    v.params.set("rport", "");
    return v.toString();
  }()));
  dum_.getSipStack().transactions().sendRequest(*ack_);
}

// A CANCEL is matched to its INVITE by the top Via branch, so that Via and the other identifying
// headers are copied from the request held by the transaction layer. If that transaction is gone,
// nothing is sent.
void ClientInviteSession::sendCancel() {
  const SipMessage* sent = dum_.getSipStack().transactions().request(txKey_);
  if (!sent) return;
  auto cancel = SipMessage::makeRequest("CANCEL", sent->requestUri());
  cancel->pushVia(sent->topVia());
  for (auto& r : sent->headers("Route")) cancel->addHeader("Route", r);
  cancel->setHeader("Max-Forwards", "70");
  cancel->setHeader("From", sent->header("From"));
  cancel->setHeader("To", sent->header("To"));
  cancel->setHeader("Call-ID", sent->callId());
  cancel->setCSeq(CSeq(sent->cseq().sequence, "CANCEL"));
  if (sent->getForceTarget()) cancel->setForceTarget(*sent->getForceTarget());
  dum_.getSipStack().transactions().sendRequest(*cancel);
}

void ClientInviteSession::staleCall() {
  staleTimer_ = 0;
  if (final_ || state_ == State::Terminated) return;
  if (auto* h = handler()) h->onStaleCallTimeout(getHandle());
  // The handler may have ended the call itself, in which case a second CANCEL must not follow.
  if (!isAlive() || state_ == State::Terminated) return;
  sendCancel();
  terminate(InviteSessionHandler::Timeout, nullptr);
}

void ClientInviteSession::onTimeout(const Data& txKey) {
  if (txKey != txKey_) {
    InviteSession::onTimeout(txKey);
    return;
  }
  // Once a final response has arrived, a timeout of the INVITE no longer matters. Otherwise a
  // local 408 gives the handler a message to look at.
  if (final_) return;
  final_ = true;
  auto timeout = SipMessage::makeResponse(*invite_, 408);
  if (auto* h = handler()) h->onFailure(getHandle(), *timeout);
  terminate(InviteSessionHandler::Timeout, timeout.get());
}

void ClientInviteSession::end() {
  if (!onSipThread([this] { end(); })) return;
  if (state_ == State::Terminated) return;
  // Before a final response the call is cancelled, afterwards it needs a BYE. The session ends at
  // once, without waiting for the 487 to the INVITE.
  if (!final_) {
    sendCancel();
    terminate(InviteSessionHandler::LocalCancel, nullptr);
    return;
  }
  sendBye();
  terminate(InviteSessionHandler::LocalBye, nullptr);
}

}  // namespace sip
