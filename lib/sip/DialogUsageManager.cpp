/*
 * Routes SIP requests, responses, timeouts and cancels to the usage objects that carry out each
 * call, registration, message or subscription. The usages_ table holds the usages by id, while
 * dialogs_, clientTxs_ and serverInvites_ store only ids, so a stale entry resolves to null and
 * not to a dead object. A new request passes validate, then authenticate, then dispatch, which
 * finds an existing dialog or creates a usage and calls the application's handler. Around that
 * path guarded makes sure a request left open gets an answer. The tables have no lock, so they
 * must be touched on the SIP thread only.
 */
#include "sip/DialogUsageManager.h"

#include <ctime>

#include "sip/InviteSession.h"
#include "sip/Log.h"
#include "sip/Usages.h"

namespace sip {

namespace {
// The newline separators keep the three parts apart: without them, tags "ab" and "c" would give
// the same key as "a" and "bc". Order matters, as local is our tag and remote is the peer's, so
// callers swap From and To depending on who sent the message.
Data dialogKey(const Data& callId, const Data& local, const Data& remote) {
  return callId + "\n" + local + "\n" + remote;
}
// Methods that make sense only inside a dialog. When one arrives without a To tag, dispatch
// answers 481 instead of the 501 used for methods it does not handle.
bool needsDialog(const Data& m) {
  return m == "BYE" || m == "INFO" || m == "NOTIFY" || m == "PRACK" || m == "UPDATE" || m == "REFER";
}
}  // namespace

// ---- BaseUsage and handler defaults that need the dialog layer

bool BaseUsage::onSipThread(std::function<void()> fn) {
  // True means the caller is already on the SIP thread and goes on itself. False means fn was
  // posted and the caller must return without doing the work, or it would be done twice.
  if (dum_.isSipThread()) return true;
  auto self = shared_from_this();
  dum_.post([self, fn = std::move(fn)] {
    // The captured pointer keeps the object in memory, but the usage may have ended while the call
    // was queued, so liveness is tested when it runs and not when it is posted.
    if (self->isAlive()) fn();
  });
  return false;
}

// Fallback for usages that take no requests inside their dialog: the request is answered 501 and
// dropped.
void BaseUsage::onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) {
  dum_.sendResponse(txKey, *SipMessage::makeResponse(*req, 501));
}

// An application that does not override this still has its INFO requests answered, with 200. The
// handle is tested first because the session may already be gone.
void InviteSessionHandler::onInfo(InviteSessionHandle h, const SipMessage&) {
  if (h.isValid()) h->acceptNIT(200);
}

// ---- DialogUsageManager

DialogUsageManager::DialogUsageManager(SipStack& stack, bool)
    : stack_(stack), profile_(std::make_shared<MasterProfile>()) {
  // From here on the stack can deliver messages to this object, but requests other than ACK get
  // 503 until start() has run.
  stack_.setTransactionUser(this);
}

// Work may still be queued on the stack when this object goes away. Clearing alive_ turns queued
// credential answers into no-ops, and clearing the flag of each usage does the same for calls
// queued by onSipThread, which would otherwise reach the destroyed manager through dum_.
DialogUsageManager::~DialogUsageManager() {
  *alive_ = false;
  stack_.setTransactionUser(nullptr);
  for (auto& [id, u] : usages_) u->alive_ = false;
}

bool DialogUsageManager::isForMe(const SipMessage&) { return true; }

void DialogUsageManager::start() { started_ = true; }

void DialogUsageManager::post(DumCommand* cmd) {
  // Takes ownership of the raw pointer. Shared ownership keeps the lambda copyable, as a
  // std::function needs, and the command is deleted when the last copy of the lambda goes.
  std::shared_ptr<DumCommand> owned(cmd);
  stack_.post([owned] { owned->executeCommand(); });
}

void DialogUsageManager::post(UserAuthInfo* info) {
  std::shared_ptr<UserAuthInfo> owned(info);
  // The flag is captured by its own shared pointer, so it can still be read after the manager is
  // destroyed; reading a member through this could not tell.
  auto alive = alive_;
  stack_.post([this, owned, alive] {
    if (*alive) afterAuth(*owned);
  });
}

ClientSubscriptionHandler* DialogUsageManager::clientSubscriptionHandler(const Data& event) {
  auto it = clientSubHandlers_.find(event);
  return it == clientSubHandlers_.end() ? nullptr : it->second;
}

ServerSubscriptionHandler* DialogUsageManager::serverSubscriptionHandler(const Data& event) {
  auto it = serverSubHandlers_.find(event);
  return it == serverSubHandlers_.end() ? nullptr : it->second;
}

// Returns null once a usage has been removed, so callers holding only an id must test the result.
std::shared_ptr<BaseUsage> DialogUsageManager::findUsage(uint64_t id) {
  auto it = usages_.find(id);
  return it == usages_.end() ? nullptr : it->second;
}

// Two steps: the key gives an id, the id gives the usage. Null means either that the dialog is
// unknown or that its usage is gone.
std::shared_ptr<BaseUsage> DialogUsageManager::findDialog(const Data& callId, const Data& local, const Data& remote) {
  auto it = dialogs_.find(dialogKey(callId, local, remote));
  if (it == dialogs_.end()) return nullptr;
  return findUsage(it->second);
}

void DialogUsageManager::addDialog(const Data& callId, const Data& local, const Data& remote, uint64_t id) {
  dialogs_[dialogKey(callId, local, remote)] = id;
}

// Does nothing for an unknown id, so a usage that ended itself may be removed again, as
// forceShutdown does. The usage is marked dead before it leaves the table, because handles and
// queued calls may still refer to it. A usage can have several dialog keys, so the erase goes by
// id and not by key.
void DialogUsageManager::removeUsage(uint64_t id) {
  auto it = usages_.find(id);
  if (it == usages_.end()) return;
  it->second->alive_ = false;
  usages_.erase(it);
  std::erase_if(dialogs_, [id](const auto& p) { return p.second == id; });
  std::erase_if(serverInvites_, [id](const auto& p) { return p.second == id; });
  maybeFinishShutdown();
}

// Builds the Contact from the local address that faces the peer. For a response the peer is where
// the request came from; for a request it is the forced target if set, else the resolved request
// URI. If resolving fails, dest stays at its default value.
void DialogUsageManager::fillContact(SipMessage& msg) {
  Tuple dest;
  if (msg.isResponse()) {
    dest = msg.source();
  } else {
    auto d = stack_.resolve(msg.getForceTarget() ? *msg.getForceTarget() : msg.requestUri());
    if (d) dest = *d;
  }
  Tuple local = stack_.localFor(dest);
  Uri c("sip:" + (local.address.empty() ? Data("0.0.0.0") : local.address));
  c.user() = profile_->getDefaultFrom().uri().user();
  // Without a user in the profile's From, a response borrows the user the caller dialled, taken
  // from To. An unreadable To just leaves the user empty.
  if (c.user().empty() && msg.isResponse()) {
    try {
      c.user() = msg.to().uri().user();
    } catch (const ParseException&) {
    }
  }
  c.setPort(local.port);
  if (dest.type == TCP) c.params().set("transport", "tcp");
  msg.setHeader("Contact", NameAddr(c).toString());
  if (!profile_->getUserAgent().empty()) msg.setHeader("User-Agent", profile_->getUserAgent());
}

Data DialogUsageManager::sendRequestKey(BaseUsage& owner, const SipMessage& req) {
  // The copy is kept with the transaction because onResponse needs the request again, to resend it
  // with credentials or to end a late 2xx.
  auto copy = std::make_shared<SipMessage>(req);
  if (!profile_->getUserAgent().empty() && !copy->exists("User-Agent"))
    copy->setHeader("User-Agent", profile_->getUserAgent());
  Data key = stack_.transactions().sendRequest(*copy);
  // An empty key means no transaction was started, so nothing is recorded and no response will be
  // matched; the caller has to treat it as a failure.
  if (!key.empty()) clientTxs_[key] = ClientTx{owner.getId(), copy};
  return key;
}

void DialogUsageManager::sendResponse(const Data& txKey, const SipMessage& resp) {
  if (txKey.empty()) return;
  const Data& ua = profile_->getUserAgent();
  // A User-Agent already present wins. The response is const, so adding the header needs a copy,
  // made only in this case.
  if (!ua.empty() && !resp.exists("User-Agent")) {
    SipMessage copy = resp;
    copy.setHeader("User-Agent", ua);
    stack_.transactions().sendResponse(txKey, copy);
    return;
  }
  stack_.transactions().sendResponse(txKey, resp);
}

// For answers given without a usage. The extra callback runs after the standard headers are set,
// so it can add to them or replace them.
void DialogUsageManager::reply(const SipMessage& req, const Data& txKey, int code,
                               std::function<void(SipMessage&)> extra) {
  auto resp = SipMessage::makeResponse(req, code, {}, TransactionLayer::newTag());
  if (!profile_->getUserAgent().empty()) resp->setHeader("User-Agent", profile_->getUserAgent());
  if (extra) extra(*resp);
  sendResponse(txKey, *resp);
}

std::unique_ptr<SipMessage> DialogUsageManager::baseRequest(const Data& method, const NameAddr& target) {
  auto req = SipMessage::makeRequest(method, target.uri());
  req->setHeader("Max-Forwards", "70");
  NameAddr to = target;
  // A tag in To would mark the request as belonging to an existing dialog, and these requests
  // start outside one. The peer adds its own tag when it answers.
  to.params().remove("tag");
  req->setTo(to);
  NameAddr from = profile_->getDefaultFrom();
  from.params().set("tag", TransactionLayer::newTag());
  req->setFrom(from);
  req->setHeader("Call-ID", TransactionLayer::newTag() + TransactionLayer::newTag());
  req->setCSeq(CSeq(1, method));
  if (!profile_->getUserAgent().empty()) req->setHeader("User-Agent", profile_->getUserAgent());
  return req;
}

std::shared_ptr<SipMessage> DialogUsageManager::makeInviteSession(const NameAddr& target, const Contents* offer) {
  auto req = baseRequest("INVITE", target);
  req->setHeader("Allow", profile_->getAllowedMethodsData());
  if (offer) req->setContents(*offer);
  return std::shared_ptr<SipMessage>(std::move(req));
}

std::shared_ptr<SipMessage> DialogUsageManager::makeRegistration(const NameAddr& target) {
  auto req = baseRequest("REGISTER", target);
  Uri ruri = target.uri();
  ruri.user().clear();
  req->requestUri() = ruri;
  req->setHeader("Expires", std::to_string(profile_->getDefaultRegistrationTime()));
  return std::shared_ptr<SipMessage>(std::move(req));
}

std::shared_ptr<SipMessage> DialogUsageManager::makeSubscription(const NameAddr& target, const Data& event,
                                                                 uint32_t expires) {
  auto req = baseRequest("SUBSCRIBE", target);
  req->setHeader("Event", event);
  req->setHeader("Expires", std::to_string(expires));
  return std::shared_ptr<SipMessage>(std::move(req));
}

ClientPagerMessageHandle DialogUsageManager::makePagerMessage(const NameAddr& target) {
  auto req = baseRequest("MESSAGE", target);
  req->setCSeq(CSeq(0, "MESSAGE"));  // page() counts up
  auto u = std::make_shared<ClientPagerMessage>(*this, newId(), std::move(req));
  auto h = u->getHandle();
  // the table belongs to the SIP thread; until the insert runs, the posted copy keeps it alive
  if (isSipThread()) usages_[u->getId()] = u;
  else post([this, u] { usages_[u->getId()] = u; });
  return h;
}

void DialogUsageManager::send(std::shared_ptr<SipMessage> request) {
  // Off the SIP thread the whole call is queued again, so the caller must not change the request
  // after handing it over: both sides share the same object.
  if (!isSipThread()) {
    post([this, request] { send(request); });
    return;
  }
  if (request->method() != "REGISTER" || !request->exists("Contact")) {
    if (!request->exists("Contact")) fillContact(*request);
  }
  const Data& m = request->method();
  if (m == "INVITE") {
    auto u = std::make_shared<ClientInviteSession>(*this, newId(), *request);
    // The usage is entered before its request goes out, because responses and timeouts find their
    // owner through this table.
    usages_[u->getId()] = u;
    Data key = sendRequestKey(*u, *request);
    u->start(key);
    // No transaction means no timer will ever report, so the failure is passed to the session at
    // once as a timeout.
    if (key.empty()) static_cast<BaseUsage&>(*u).onTimeout(key);
  } else if (m == "REGISTER") {
    auto u = std::make_shared<ClientRegistration>(*this, newId(), *request);
    usages_[u->getId()] = u;
    u->send();
  } else if (m == "SUBSCRIBE") {
    auto u = std::make_shared<ClientSubscription>(*this, newId(), *request);
    usages_[u->getId()] = u;
    // The peer's tag is not known yet, so the dialog is stored with an empty remote tag. A NOTIFY
    // can arrive before the answer to the SUBSCRIBE, and dispatch falls back to this entry to
    // match it.
    dialogs_[dialogKey(request->callId(), request->from().params().get("tag"), "")] = u->getId();
    u->send();
  } else {
    // Other methods get no usage and no clientTxs_ entry, so onResponse ignores their responses.
    stack_.transactions().sendRequest(*request);
  }
}

// ---- incoming

void DialogUsageManager::onRequest(std::unique_ptr<SipMessage> req, const Data& txKey) {
  const Data method = req->method();
  // SIP never answers an ACK, so it skips validation, authentication and the guard, each of which
  // could send a response. Errors are only logged.
  if (method == "ACK") {
    try {
      auto u = findDialog(req->callId(), req->to().params().get("tag"), req->from().params().get("tag"));
      if (u) u->onAck(*req);
    } catch (const std::exception& e) {
      SIP_LOG(Log::Err, "ACK handling failed: " << e.what());
    }
    return;
  }
  // dispatch takes ownership of the request, so the guard works on a copy that is still there to
  // log and answer from when a handler throws.
  SipMessage copy = *req;
  guarded(copy, txKey, [&] {
    if (!started_ || stopping_) {
      reply(copy, txKey, 503);
      return;
    }
    if (!validate(copy, txKey)) return;
    if (serverAuth_ && !authenticate(req, txKey)) return;
    dispatch(std::move(req), txKey);
  });
}

void DialogUsageManager::guarded(const SipMessage& req, const Data& txKey, const std::function<void()>& fn) {
  int failure = 0;
  try {
    fn();
  } catch (const ParseException& e) {
    // a header or body the application could not read
    SIP_LOG(Log::Warning, "request " << req.brief() << " malformed: " << e.what());
    failure = 400;
  } catch (const std::exception& e) {
    SIP_LOG(Log::Err, "request " << req.brief() << " failed: " << e.what());
    failure = 500;
  }
  // Runs on success too, with failure 0, to catch a request that nobody answered and nobody owns.
  // ParseException must be caught before std::exception, its base, or malformed input would be
  // answered 500 instead of 400.
  answerIfPending(req, txKey, failure);
}

void DialogUsageManager::answerIfPending(const SipMessage& req, const Data& txKey, int code) {
  // Nothing to do if a final answer has gone out, or if the request is parked in pendingAuth_
  // waiting for credentials, in which case afterAuth carries on with it.
  if (!stack_.transactions().isPending(txKey) || pendingAuthFor(txKey)) return;
  for (auto& [id, u] : usages_) {
    if (!u->ownsServerTx(txKey)) continue;
    // a usage answers later on its own unless its handler failed
    if (code) {
      // failServerTx may end the usage and erase it from usages_, leaving the reference u
      // dangling. The extra pointer keeps the object alive, and the return below leaves the loop
      // before the iterator is used again.
      auto keep = u;
      keep->failServerTx(txKey, code);
    }
    return;
  }
  // No usage owns the transaction. A handler that returned normally without answering passes code
  // 0, which becomes 500.
  reply(req, txKey, code ? code : 500);
}

// Returns false once it has sent the refusal itself, so the caller just stops. The first failed
// check decides the code: 405 for the method, 416 for the URI scheme, 420 for required extensions,
// 415 for the body type or encoding.
bool DialogUsageManager::validate(const SipMessage& req, const Data& txKey) {
  const Data& m = req.method();
  auto& p = *profile_;
  if (!p.isMethodSupported(m)) {
    reply(req, txKey, 405, [&](SipMessage& r) { r.setHeader("Allow", p.getAllowedMethodsData()); });
    return false;
  }
  if (!p.isSchemeSupported(req.requestUri().scheme())) {
    reply(req, txKey, 416);
    return false;
  }
  // All unsupported tags are collected before replying, so one 420 tells the peer everything it
  // has to leave out.
  std::vector<Data> unsupported;
  for (auto& tag : req.headers("Require"))
    if (!p.isOptionTagSupported(tag)) unsupported.push_back(tag);
  if (!unsupported.empty()) {
    reply(req, txKey, 420, [&](SipMessage& r) {
      for (auto& t : unsupported) r.addHeader("Unsupported", t);
    });
    return false;
  }
  if (req.hasBody()) {
    Mime type = req.contentType();
    if (type.empty() || !p.isMimeTypeSupported(m, type)) {
      reply(req, txKey, 415, [&](SipMessage& r) { r.setHeader("Accept", p.getSupportedMimeTypesData(m)); });
      return false;
    }
    for (auto& enc : req.headers("Content-Encoding")) {
      if (!p.isContentEncodingSupported(enc)) {
        reply(req, txKey, 415, [&](SipMessage& r) { r.setHeader("Accept-Encoding", p.getSupportedEncodingsData()); });
        return false;
      }
    }
  }
  return true;
}

// True means the request needs no credentials and is still the caller's. False means it was either
// answered here or moved into pendingAuth_, after which req is null and processing resumes in
// afterAuth.
bool DialogUsageManager::authenticate(std::unique_ptr<SipMessage>& req, const Data& txKey) {
  if (!serverAuth_->requiresChallenge(*req)) return true;
  bool proxy = serverAuth_->proxyAuthenticationMode();
  Data credentials = req->header(proxy ? "Proxy-Authorization" : "Authorization");
  auto challenge = [&](bool stale) {
    reply(*req, txKey, proxy ? 407 : 401, [&](SipMessage& r) {
      Auth a;
      a.scheme = "Digest";
      a.set("realm", serverAuth_->getChallengeRealm(*req));
      a.set("nonce", md5Hex(std::to_string(std::time(nullptr)) + TransactionLayer::newTag()));
      a.set("algorithm", "MD5");
      if (stale) a.set("stale", "true");
      r.setHeader(proxy ? "Proxy-Authenticate" : "WWW-Authenticate", a.toString());
    });
  };
  if (credentials.empty()) {
    challenge(false);
    return false;
  }
  Auth a;
  try {
    a = Auth::parse(credentials);
  } catch (const ParseException&) {
    reply(*req, txKey, 400);
    return false;
  }
  if (!isEqualNoCase(a.scheme, "Digest") || a.get("username").empty() || a.get("nonce").empty() ||
      a.get("response").empty() || !a.exists("realm")) {
    reply(*req, txKey, 400);
    return false;
  }
  Data algorithm = a.get("algorithm");
  // A missing algorithm counts as MD5, the digest default. Another algorithm or a foreign realm
  // gets a new challenge and not a 400, so the client can try again with values that fit.
  if ((!algorithm.empty() && !isEqualNoCase(algorithm, "MD5")) || !serverAuth_->isMyRealm(a.get("realm"))) {
    challenge(false);
    return false;
  }
  Data token = "auth-" + std::to_string(nextToken_++);
  // Taken before the move: the map owns the request from the next line on, and the object itself
  // stays where it is. The entry must exist before the credentials are requested, since the answer
  // is matched by this token, such as "auth-1".
  auto* raw = req.get();
  pendingAuth_[token] = PendingAuth{std::move(req), txKey};
  serverAuth_->requestCredential(a.get("username"), a.get("realm"), *raw, token);
  return false;
}

bool DialogUsageManager::pendingAuthFor(const Data& txKey) const {
  for (auto& [token, p] : pendingAuth_)
    if (p.txKey == txKey) return true;
  return false;
}

void DialogUsageManager::afterAuth(const UserAuthInfo& info) {
  auto it = pendingAuth_.find(info.getTransactionId());
  // Unknown tokens are ignored, so a second answer for the same request does nothing.
  if (it == pendingAuth_.end()) return;
  auto pending = std::move(it->second);
  // Erased before any reply or dispatch. While the entry exists pendingAuthFor reports the request
  // as waiting, and guarded would then leave it unanswered.
  pendingAuth_.erase(it);
  auto& req = *pending.request;
  bool ok = false;
  try {
    Auth a = Auth::parse(req.header(serverAuth_->proxyAuthenticationMode() ? "Proxy-Authorization" : "Authorization"));
    // Three conditions must hold: the lookup delivered an A1 value, the digest computed from it
    // equals the client's, and this user may use the From identity. The client's hex digits are
    // lowered first, since they may come in upper case.
    ok = info.getMode() == UserAuthInfo::RetrievedA1 &&
         digestResponse(info.getA1(), req.method(), a.get("uri"), a) == toLower(a.get("response")) &&
         serverAuth_->authorizedForThisIdentity(info.getUser(), info.getRealm(), req.from().uri());
  } catch (const ParseException&) {
    ok = false;
  }
  if (!ok) {
    serverAuth_->onAuthFailure(403, req);
    reply(req, pending.txKey, 403);
    return;
  }
  serverAuth_->onAuthSuccess(req);
  SipMessage copy = req;
  // This runs as a queued command, outside the guard of onRequest, so dispatch needs its own here.
  guarded(copy, pending.txKey, [&] { dispatch(std::move(pending.request), pending.txKey); });
}

void DialogUsageManager::dispatch(std::unique_ptr<SipMessage> req, const Data& txKey) {
  const Data m = req->method();
  Data toTag = req->to().params().get("tag");
  // A To tag means the request belongs to an existing dialog. REGISTER is left out because it
  // forms no dialog; onRegister decides what a tag means there.
  if (!toTag.empty() && m != "REGISTER") {
    Data fromTag = req->from().params().get("tag");
    auto u = findDialog(req->callId(), toTag, fromTag);
    // The first NOTIFY of our own subscription matches only the entry that send() stored with an
    // empty remote tag. The line below then adds the full key, so a NOTIFY from tag "x" is found
    // directly next time.
    if (!u && m == "NOTIFY") u = findDialog(req->callId(), toTag, "");
    if (!u) {
      reply(*req, txKey, 481);
      return;
    }
    if (m == "NOTIFY" && !findDialog(req->callId(), toTag, fromTag)) addDialog(req->callId(), toTag, fromTag, u->getId());
    u->onDialogRequest(std::move(req), txKey);
    return;
  }
  if (m == "INVITE") onNewInvite(std::move(req), txKey);
  else if (m == "REGISTER") onRegister(std::move(req), txKey);
  else if (m == "MESSAGE") onMessage(std::move(req), txKey);
  else if (m == "SUBSCRIBE") onSubscribe(std::move(req), txKey);
  else if (m == "OPTIONS")
    reply(*req, txKey, 200, [&](SipMessage& r) {
      r.setHeader("Allow", profile_->getAllowedMethodsData());
      r.setHeader("Accept", profile_->getSupportedMimeTypesData("INVITE"));
    });
  else if (needsDialog(m)) reply(*req, txKey, 481);
  else reply(*req, txKey, 501);
}

void DialogUsageManager::onNewInvite(std::unique_ptr<SipMessage> req, const Data& txKey) {
  if (!inviteHandler_) {
    reply(*req, txKey, 480);
    return;
  }
  if (req->hasBody() && req->contentType() == SdpContents::defaultType()) {
    try {
      // The body is parsed only to see whether it is readable, before a session exists, so
      // malformed SDP gets a 400 without the application hearing of the call.
      SdpContents check(req->body());
    } catch (const ParseException& e) {
      reply(*req, txKey, 400, [&](SipMessage& r) { r.setHeader("Warning", WarningCategory{399, "-", "malformed SDP"}.toString()); });
      return;
    }
  }
  auto s = std::make_shared<ServerInviteSession>(*this, newId(), *req, txKey);
  // All three tables are filled before the handler runs, so that a CANCEL, an in-dialog request or
  // a failing handler can be traced to this session.
  usages_[s->getId()] = s;
  serverInvites_[txKey] = s->getId();
  addDialog(s->getCallId(), s->getLocalTag(), s->getRemoteTag(), s->getId());
  const SdpContents* offer = s->getRemoteSdp();
  inviteHandler_->onNewSession(s->getHandle(), offer ? InviteSessionHandler::Offer : InviteSessionHandler::None, *req);
  // onNewSession may already have rejected the call, so the second callback is made only while the
  // session is alive; the local pointer keeps the object valid for that test. With an offer the
  // application gets onOffer, without one it is asked to supply its own.
  if (offer && s->isAlive()) inviteHandler_->onOffer(s->getSessionHandle(), *req, *offer);
  else if (!offer && s->isAlive()) inviteHandler_->onOfferRequired(s->getSessionHandle(), *req);
}

void DialogUsageManager::onRegister(std::unique_ptr<SipMessage> req, const Data& txKey) {
  if (!serverRegHandler_) {
    reply(*req, txKey, 405, [&](SipMessage& r) { r.setHeader("Allow", profile_->getAllowedMethodsData()); });
    return;
  }
  if (!profile_->getAllowBadRegistrationEnabled() && req->to().params().exists("tag")) {
    reply(*req, txKey, 400);
    return;
  }
  auto u = std::make_shared<ServerRegistration>(*this, newId(), *req, txKey);
  ServerRegistration::Event ev;
  try {
    // Done before the usage enters the table, so contacts that cannot be read are answered 400 and
    // leave nothing to remove.
    ev = u->classify();
  } catch (const ParseException&) {
    reply(*req, txKey, 400);
    return;
  }
  usages_[u->getId()] = u;
  auto h = u->getHandle();
  switch (ev) {
    case ServerRegistration::Event::Add: serverRegHandler_->onAdd(h, *req); break;
    case ServerRegistration::Event::Refresh: serverRegHandler_->onRefresh(h, *req); break;
    case ServerRegistration::Event::Remove: serverRegHandler_->onRemove(h, *req); break;
    case ServerRegistration::Event::RemoveAll: serverRegHandler_->onRemoveAll(h, *req); break;
    case ServerRegistration::Event::Query: serverRegHandler_->onQuery(h, *req); break;
  }
}

void DialogUsageManager::onMessage(std::unique_ptr<SipMessage> req, const Data& txKey) {
  if (!serverPagerHandler_) {
    reply(*req, txKey, 405, [&](SipMessage& r) { r.setHeader("Allow", profile_->getAllowedMethodsData()); });
    return;
  }
  auto u = std::make_shared<ServerPagerMessage>(*this, newId(), *req, txKey);
  usages_[u->getId()] = u;
  serverPagerHandler_->onMessageArrived(u->getHandle(), *req);
}

void DialogUsageManager::onSubscribe(std::unique_ptr<SipMessage> req, const Data& txKey) {
  // The whole Event header value is the lookup key and must equal a registered name exactly,
  // including case.
  auto* h = serverSubscriptionHandler(req->header("Event"));
  if (!h) {
    reply(*req, txKey, 489);
    return;
  }
  auto u = std::make_shared<ServerSubscription>(*this, newId(), *req, txKey);
  usages_[u->getId()] = u;
  h->onNewSubscription(u->getHandle(), *req);
}

void DialogUsageManager::onResponse(std::unique_ptr<SipMessage> resp, const Data& txKey) {
  try {
    if (txKey.empty()) {
      // a 2xx retransmission of an INVITE: the dialog re-sends its ACK; unknown dialogs get ACK + BYE
      auto u = findDialog(resp->callId(), resp->from().params().get("tag"), resp->to().params().get("tag"));
      if (u) {
        u->onResponse(*resp, txKey);
        return;
      }
      return;
    }
    auto it = clientTxs_.find(txKey);
    if (it == clientTxs_.end()) return;
    // Provisional responses leave the transaction entry in place because more will follow. A final
    // one removes it, so a repeat with the same key is ignored.
    if (resp->statusCode() < 200) {
      if (auto u = findUsage(it->second.owner)) u->onResponse(*resp, txKey);
      return;
    }
    ClientTx tx = it->second;
    clientTxs_.erase(it);
    auto u = findUsage(tx.owner);
    int code = resp->statusCode();
    // With a client authenticator and a living owner, a challenge is answered by resending the
    // request. If handle() declines, the 401 or 407 goes to the usage like any other final
    // response.
    if ((code == 401 || code == 407) && clientAuth_ && u) {
      SipMessage retry = *tx.request;
      if (clientAuth_->handle(retry, *resp, *profile_)) {
        // The retry is a new transaction, so the old Via must go and CSeq rises by one, for
        // example from 1 to 2, while Call-ID and From tag stay the same. The usage is told both
        // keys so it can follow the new transaction.
        retry.removeHeader("Via");
        retry.setCSeq(CSeq(retry.cseq().sequence + 1, retry.method()));
        Data newKey = sendRequestKey(*u, retry);
        u->onResent(txKey, newKey, retry);
        return;
      }
    }
    if (u) {
      u->onResponse(*resp, txKey);
    } else if (resp->method() == "INVITE" && code < 300) {
      // the session is gone (cancelled or ended before the answer): ACK and BYE the late 2xx
      const SipMessage& inv = *tx.request;
      auto ack = SipMessage::makeRequest("ACK", inv.requestUri());
      auto contacts = resp->contacts();
      // Requests inside a dialog go to the peer's Contact; the INVITE's own URI serves when the
      // response has none.
      Uri target = contacts.empty() ? inv.requestUri() : contacts.front().uri();
      for (const char* method : {"ACK", "BYE"}) {
        auto r = SipMessage::makeRequest(method, target);
        r->setHeader("Max-Forwards", "70");
        r->setHeader("From", inv.header("From"));
        r->setHeader("To", resp->header("To"));
        r->setHeader("Call-ID", inv.callId());
        // An ACK repeats the INVITE's CSeq number and the BYE takes the next one: INVITE 1 gives
        // ACK 1 and BYE 2.
        r->setCSeq(CSeq(inv.cseq().sequence + (std::string_view(method) == "BYE" ? 1 : 0), method));
        if (inv.getForceTarget()) r->setForceTarget(*inv.getForceTarget());
        stack_.transactions().sendRequest(*r);
      }
    }
  } catch (const std::exception& e) {
    SIP_LOG(Log::Err, "response handling failed: " << e.what());
  }
}

void DialogUsageManager::onClientTimeout(const Data& txKey) {
  auto it = clientTxs_.find(txKey);
  if (it == clientTxs_.end()) return;
  // The owner id is copied first, since erasing the entry invalidates the iterator.
  uint64_t owner = it->second.owner;
  clientTxs_.erase(it);
  try {
    if (auto u = findUsage(owner)) u->onTimeout(txKey);
  } catch (const std::exception& e) {
    SIP_LOG(Log::Err, "timeout handling failed: " << e.what());
  }
}

void DialogUsageManager::onCancel(const Data& inviteKey, const SipMessage& cancel) {
  auto it = serverInvites_.find(inviteKey);
  if (it == serverInvites_.end()) {
    // no session (for example still authenticating): the INVITE is ended here
    if (auto* inv = stack_.transactions().request(inviteKey))
      reply(*inv, inviteKey, 487);
    return;
  }
  try {
    if (auto u = findUsage(it->second)) u->onCancel(cancel);
  } catch (const std::exception& e) {
    SIP_LOG(Log::Err, "CANCEL handling failed: " << e.what());
  }
}

void DialogUsageManager::onConnectionTerminated(const Tuple& flow) {
  // Every listener gets an object of its own; none is shared between them.
  for (auto& l : connectionListeners_) l->post(new ConnectionTerminated(flow));
}

void DialogUsageManager::forceShutdown(DumShutdownHandler* handler) {
  if (!isSipThread()) {
    post([this, handler] { forceShutdown(handler); });
    return;
  }
  shutdownHandler_ = handler;
  // From now on onRequest answers new requests with 503, so no incoming request adds a usage while
  // the others are being ended.
  stopping_ = true;
  // removeUsage erases from usages_, so the loop walks a copy. The copy also keeps each usage in
  // memory until the loop is done, and the isAlive test skips those that ended as a result of an
  // earlier one.
  auto all = usages_;
  for (auto& [id, u] : all) {
    if (!u->isAlive()) continue;
    try {
      u->forceEnd();
    } catch (const std::exception& e) {
      SIP_LOG(Log::Err, "usage " << id << " did not end: " << e.what());
    }
    // Removed even when forceEnd threw, since a usage left in the table would hold up the shutdown
    // callback for good.
    removeUsage(id);
  }
  // Needed when there were no usages to begin with, as the loop then never reaches the check in
  // removeUsage.
  maybeFinishShutdown();
}

void DialogUsageManager::maybeFinishShutdown() {
  if (!shutdownHandler_ || !usages_.empty()) return;
  auto* h = shutdownHandler_;
  // Cleared before the callback so it runs once per shutdown, although both removeUsage and
  // forceShutdown get here.
  shutdownHandler_ = nullptr;
  started_ = false;
  h->onDumCanBeDeleted();
}

}  // namespace sip
