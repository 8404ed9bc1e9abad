/*
 * Puts SIP calls, pager messages, subscriptions and registrations on one dialog usage manager and
 * passes its callbacks on to sessions, completions and hooks. Outgoing requests run through
 * on_sip_thread(), so callers may be on other threads. An outgoing call waits in _pendingInvites
 * under its Call-ID until the first callback that knows its handle id moves it to _sessions; later
 * callbacks find it there until onTerminated() or removeInvite() takes it out. _sessionMutex
 * guards both maps and _pagerMutex the pager completions. setGbsProfile() has to come before
 * startRegistration(), which takes its identity from the profile.
 */
#include "sip/GbsDialog.h"

#include <glog/logging.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "log/KyLog_Utiles.h"
#include "sip/GbsSipStack.h"

// A macro and not a function, so that __FILE__ and __LINE__ name the method being logged.
#define FUNCLOG(name) \
    KY_LOG_STREAM(kLogInfo) << "\033[36mFUNCLOG[" << __FILE__ << ":" << __LINE__ << "] => " << name << "\033[0m"

namespace {

// A function-local static is built on first use, thread-safely, so it does not depend on the
// initialization order of other globals.
const sip::Mime& manscdp_type() {
    static const sip::Mime type("Application", "MANSCDP+xml");
    return type;
}

const sip::Mime& sdp_type() {
    static const sip::Mime type("Application", "SDP");
    return type;
}

void print_message(const char* callback, int line, const sip::SipMessage& msg) {
    std::cout << callback << ":" << line << msg.encode() << std::endl;
}

}  // namespace

GbsDialog::GbsDialog() : GbsDialog(GbsSipStack::constructor()->getSipStack()) {}

// Configures the manager completely, profile first and then handlers, but starts no thread; that
// is left to startup(). The manager receives `this` as its handler for several roles, so the
// dialog must stay at the same address and outlive the manager's use of it.
GbsDialog::GbsDialog(sip::SipStack& stack)
    : sip::InviteSessionHandler(false),
      _dum(stack, this),
      _registrations(false),
      _connectionTermination(std::make_shared<GbsConnectionTermination>(this)),
      _dumThread(_dum) {
    FUNCLOG("GbsDialog");
    auto profile = std::make_shared<sip::MasterProfile>();
    // The list is cleared first so that only the methods added below are supported; a method
    // missing here is not accepted by the stack. Encodings, option tags and schemes are handled
    // the same way.
    profile->clearSupportedMethods();
    for (const char* method : {"REGISTER", "INVITE", "BYE", "MESSAGE", "SUBSCRIBE", "ACK", "NOTIFY", "PUBLISH",
                               "INFO", "CANCEL"}) {
        profile->addSupportedMethod(method);
    }
    // These four methods carry MANSCDP XML bodies, while INFO carries MANSRTSP playback control. A
    // new kind of body needs its type registered here as well.
    for (const char* method : {"MESSAGE", "SUBSCRIBE", "PUBLISH", "NOTIFY"}) {
        profile->addSupportedMimeType(method, manscdp_type());
    }
    profile->addSupportedMimeType("INFO", sip::Mime("Application", "MANSRTSP"));
    profile->clearSupportedEncodings();
    profile->addSupportedEncoding("GB2312");
    profile->addSupportedEncoding("UTF-8");
    profile->clearSupportedOptionTags();
    // Turns off reliable provisional responses in both directions, which agrees with PRACK being
    // absent from the method list and with the cleared option tags.
    profile->setUacReliableProvisionalMode(sip::MasterProfile::Never);
    profile->setUasReliableProvisionalMode(sip::MasterProfile::Never);
    profile->clearSupportedSchemes();
    profile->addSupportedScheme("sip");
    profile->setAllowBadRegistrationEnabled(true);
    profile->setUserAgent("gbs");
    profile->setDefaultStaleCallTime(10);
    _dum.setMasterProfile(profile);

    _dum.setClientAuthManager(std::make_shared<sip::ClientAuthManager>());
    _dum.setServerAuthManager(std::make_shared<GbsServerAuthManager>(this));
    _dum.setDomainMatcher(std::make_shared<GbsDomainMatcher>(this));
    _dum.registerForConnectionTermination(_connectionTermination);
    _dum.setClientPagerMessageHandler(this);
    _dum.setServerPagerMessageHandler(this);
    _dum.setInviteSessionHandler(this);
    _dum.setServerRegistrationHandler(this);
    _dum.setClientRegistrationHandler(this);
    _dum.setRegistrationPersistenceManager(&_registrations);
}

GbsDialog::~GbsDialog() = default;

sip::DialogUsageManager& GbsDialog::getDum() {
    FUNCLOG("getDum");
    return _dum;
}

void GbsDialog::startup() {
    FUNCLOG("startup");
    // Reset before the thread runs, since shutdown() takes a true flag to mean that nothing is
    // left to stop.
    _dumDeleted = false;
    _dumThread.run();
}

// The order matters: forceShutdown() only begins the teardown, and onDumCanBeDeleted() reports its
// end by setting the flag. The thread is kept running until then so that it can finish that work,
// and is stopped and joined afterwards. A second call returns at once because the flag stays true.
void GbsDialog::shutdown() {
    FUNCLOG("shutdown");
    if (_dumDeleted) return;
    _dum.forceShutdown(this);
    while (!_dumDeleted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    _dumThread.shutdown();
    _dumThread.join();
}

// Sets the local identity, sip:user@realm, and the digest credential used to answer challenges.
// Earlier credentials are dropped, so only one is held at a time. An empty `authUser` means that
// `user` also serves as the authentication name.
void GbsDialog::setGbsProfile(const sip::Data& user, const sip::Data& realm, const sip::Data& password,
                              const sip::Data& authUser) {
    FUNCLOG("setGbsProfile");
    auto& profile = *_dum.getMasterProfile();
    sip::Uri uri;
    uri.scheme() = "sip";
    uri.user() = user;
    uri.host() = realm;
    profile.setDefaultFrom(sip::NameAddr(uri));
    profile.clearDigestCredentials();
    profile.setDigestCredential(realm, authUser.empty() ? user : authUser, password);
    _password = password;
    _realm = realm;
}

bool GbsDialog::isMyDomain(const sip::Data& domain) {
    FUNCLOG("isMyDomain");
    // Both sides are lowered, which makes the comparison case-insensitive. The result is stored,
    // so getRealm() returns the lower-case form from here until setGbsProfile() is called again.
    _realm = sip::toLower(_realm);
    return sip::toLower(domain) == _realm;
}

// Returns the stack's key for the new transport, which removeTransport() takes. A transport
// exception is turned into 0, with its text in `errmsg` if the caller passed one; other exceptions
// pass through.
int GbsDialog::addTransport(int type, int port, const sip::Data& ipInterface, sip::Data* errmsg) {
    FUNCLOG("addTransport");
    try {
        return static_cast<int>(_dum.getSipStack().addTransport(static_cast<sip::TransportType>(type), port, sip::V4,
                                                                sip::StunEnabled, ipInterface));
    } catch (const sip::TransportException& e) {
        if (errmsg != nullptr) *errmsg = e.what();
        return 0;
    }
}

void GbsDialog::removeTransport(uint32_t key) {
    FUNCLOG("removeTransport");
    _dum.getSipStack().removeTransport(key);
}

const sip::Data& GbsDialog::getPassword() const {
    FUNCLOG("getPassword");
    return _password;
}

const sip::Data& GbsDialog::getRealm() const {
    FUNCLOG("getRealm");
    return _realm;
}

// Runs `fn` at once when already on the SIP thread, otherwise queues it and returns before it has
// run. Callers must therefore capture by value, and objects passed as raw pointers must still
// exist when it runs. Errors differ too: an exception reaches the caller in the direct case, but
// is only logged in the queued one, where nobody is waiting for it.
void GbsDialog::on_sip_thread(std::function<void()> fn) {
    if (_dum.isSipThread()) {
        fn();
        return;
    }
    _dum.post([fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            KYLOG_ERROR << "sip request failed: " << e.what();
        }
    });
}

void GbsDialog::makeSubscribe(const sip::NameAddr& target, const sip::Data& body, const sip::Uri& forceTarget,
                              const sip::Data& event, uint32_t expires) {
    FUNCLOG("makeSubscribe");
    on_sip_thread([this, target, body, forceTarget, event, expires] {
        auto request = _dum.makeSubscription(target, event, expires);
        // The force target sets where the request is actually sent, while the target's URI remains
        // the one it is addressed to.
        request->setForceTarget(forceTarget);
        if (!body.empty()) request->setContents(sip::PlainContents(body, manscdp_type()));
        _dum.send(request);
    });
}

void GbsDialog::addServerSubscriptionHandler(const sip::Data& event, sip::ServerSubscriptionHandler* handler) {
    FUNCLOG("addServerSubscriptionHandler");
    on_sip_thread([this, event, handler] { _dum.addServerSubscriptionHandler(event, handler); });
}

void GbsDialog::addClientSubscriptionHandler(const sip::Data& event, sip::ClientSubscriptionHandler* handler) {
    FUNCLOG("addClientSubscriptionHandler");
    on_sip_thread([this, event, handler] { _dum.addClientSubscriptionHandler(event, handler); });
}

void GbsDialog::pageMessage(const sip::NameAddr& target, const sip::Data& body, const sip::Uri& forceTarget,
                            PagerCompletion* completion) {
    FUNCLOG("pageMessage");
    on_sip_thread([this, target, body, forceTarget, completion] {
        auto contents = std::make_unique<sip::PlainContents>(body, manscdp_type());
        auto pager = _dum.makePagerMessage(target);
        {
            std::lock_guard<std::mutex> lock(_pagerMutex);
            // Registered before page() sends anything, so that a result always finds its
            // completion. pager_result() looks it up by the same id.
            _pagers[pager.getId()] = completion;
        }
        pager->getMessageRequest().setForceTarget(forceTarget);
        pager->page(std::move(contents));
    });
}

void GbsDialog::startRegistration(const sip::NameAddr& target, const sip::Uri& forceTarget, int32_t expires) {
    FUNCLOG("startRegistration");
    on_sip_thread([this, target, forceTarget, expires] {
        auto& profile = *_dum.getMasterProfile();
        profile.setDefaultRegistrationTime(expires);
        profile.setDefaultRegistrationRetryTime(20);
        // This is the address set by setGbsProfile(). It becomes both From and To, because the
        // device registers its own address, whereas the request URI carries the host of the
        // registrar.
        const sip::NameAddr me = profile.getDefaultFrom();
        auto request = _dum.makeRegistration(target);
        request->requestUri().host() = target.uri().host();
        // Only the URI is replaced in a copy of the header, so its other parts, such as the tag,
        // are preserved.
        sip::NameAddr from = request->from();
        from.uri() = me.uri();
        request->setFrom(from);
        sip::NameAddr to = request->to();
        to.uri() = me.uri();
        request->setTo(to);
        request->setHeader("Expires", std::to_string(expires));
        request->setForceTarget(forceTarget);
        _dum.send(request);
    });
}

void GbsDialog::stopRegistration() {
    FUNCLOG("stopRegistration");
    on_sip_thread([this] {
        // The handle is known only after a registration has succeeded or failed, and it can expire
        // later. Without a valid one there is nothing to end and the call does nothing.
        if (_clientRegistration.isValid()) _clientRegistration->end();
    });
}

void GbsDialog::sendInvite(const sip::NameAddr& target, const sip::Data& subject, const sip::Data& sdp,
                           const sip::Uri& forceTarget, std::shared_ptr<GbsInviteSession> session,
                           const std::map<sip::Data, sip::Data>& headers) {
    FUNCLOG("sendInvite");
    on_sip_thread([this, target, subject, sdp, forceTarget, session, headers] {
        std::unique_ptr<sip::SdpContents> offer;
        // With an empty SDP `offer` stays null, and the INVITE is made without a session
        // description.
        if (!sdp.empty()) offer = std::make_unique<sip::SdpContents>(sdp, sdp_type());
        auto request = _dum.makeInviteSession(target, offer.get());
        request->setHeader("Subject", subject);
        request->setForceTarget(forceTarget);
        for (const auto& [name, value] : headers) request->addHeader(sip::ExtensionHeader(name), value);
        {
            std::lock_guard<std::mutex> lock(_sessionMutex);
            // Must precede send(): the callbacks know this call only by its Call-ID at first, and
            // adopt_session() has to find the entry under it.
            _pendingInvites[request->callId()] = session;
        }
        _dum.send(request);
    });
}

// Ends a call from our side. The session is moved out under the lock and closed after it is
// released, so close() may call back into this class without deadlocking on the non-recursive
// mutex. As the entry is gone, a later onTerminated() for the same id returns without notifying
// the session; an unknown id is ignored.
void GbsDialog::removeInvite(uint64_t id) {
    FUNCLOG("removeInvite");
    std::shared_ptr<GbsInviteSession> session;
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        auto it = _sessions.find(id);
        if (it == _sessions.end()) return;
        session = std::move(it->second);
        _sessions.erase(it);
        VLOG(1) << "remove map handle, id: " << id << ", current size: " << _sessions.size();
    }
    if (session) session->close();
}

// ---- hooks

void GbsDialog::onConnectionTerminated(const sip::Tuple&) {}

// The default hook takes no calls, so onNewSession() refuses an incoming INVITE with 480 unless a
// subclass supplies a session.
std::shared_ptr<GbsInviteSession> GbsDialog::createServerSession(sip::ServerInviteSessionHandle,
                                                                 const sip::SipMessage&) {
    return nullptr;
}

bool GbsDialog::onServerRegistration(int, sip::ServerRegistrationHandle, const sip::SipMessage&) { return true; }

void GbsDialog::onClientRegistration(int, sip::ClientRegistrationHandle, const sip::SipMessage&) {}

bool GbsDialog::isMyRequest(const sip::SipMessage&) { return true; }

// ---- invite sessions

std::shared_ptr<GbsInviteSession> GbsDialog::find_session(uint64_t id) {
    // Returns a shared pointer, not a reference into the map, so the session stays alive through
    // the callback even if another thread removes it meanwhile. The lock is already released when
    // the caller uses it.
    std::lock_guard<std::mutex> lock(_sessionMutex);
    auto it = _sessions.find(id);
    return it == _sessions.end() ? nullptr : it->second;
}

// Moves a call from the pending map to the active one, from Call-ID to handle id, in one locked
// step so that no other thread sees it in neither. Returns false if the Call-ID is not pending,
// for example because the call was adopted before; the active entry then stays unchanged.
bool GbsDialog::adopt_session(uint64_t id, const sip::Data& callId, std::shared_ptr<GbsInviteSession>* session) {
    std::lock_guard<std::mutex> lock(_sessionMutex);
    auto it = _pendingInvites.find(callId);
    if (it == _pendingInvites.end()) return false;
    _sessions[id] = it->second;
    VLOG(1) << "insert map handle, id: " << id << ", current size: " << _sessions.size();
    if (session != nullptr) *session = it->second;
    _pendingInvites.erase(it);
    return true;
}

void GbsDialog::onNewSession(sip::ClientInviteSessionHandle h, OfferAnswerType, const sip::SipMessage& msg) {
    FUNCLOG("onNewSession");
    std::shared_ptr<GbsInviteSession> session;
    // A call that was not started through sendInvite(), or is no longer pending, has no session to
    // serve it and is ended.
    if (!adopt_session(h.getId(), msg.callId(), &session)) {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        if (h.isValid()) h->end();
        return;
    }
    if (session) session->onClientNewSession(h, msg);
}

void GbsDialog::onNewSession(sip::ServerInviteSessionHandle h, OfferAnswerType, const sip::SipMessage& msg) {
    FUNCLOG("onNewSession");
    auto session = createServerSession(h, msg);
    if (!session) {
        // nobody takes the call: refuse it rather than leave the INVITE unanswered
        if (h.isValid() && !h->isAnswered()) h->reject(480);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        // Stored before the session is told about the call, so that callbacks caused by its answer
        // already find it.
        _sessions[h.getId()] = session;
        VLOG(1) << "insert map handle, id: " << h.getId() << ", current size: " << _sessions.size();
    }
    // a session that throws leaves the answer to the stack: 400 for a malformed header, else 500
    session->onServerNewSession(h, msg);
}

void GbsDialog::onFailure(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg) {
    FUNCLOG("onFailure");
    // A call can fail before onNewSession() was ever called. Adopting it here gives it a handle
    // id, so that onTerminated() can find the session and tell it; if it is already active this
    // changes nothing.
    adopt_session(h.getId(), msg.callId(), nullptr);
}

void GbsDialog::onConnected(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg) {
    FUNCLOG("onConnected");
    if (auto session = find_session(h.getId())) session->onClientConnected(h, msg);
}

void GbsDialog::onConnected(sip::InviteSessionHandle h, const sip::SipMessage& msg) {
    FUNCLOG("onConnected");
    if (auto session = find_session(h.getId())) session->onServerConnected(h, msg);
}

void GbsDialog::onConnectedConfirmed(sip::InviteSessionHandle h, const sip::SipMessage& msg) {
    FUNCLOG("onConnectedConfirmed");
    if (auto session = find_session(h.getId())) session->onConnectedConfirmed(h, msg);
}

void GbsDialog::onStaleCallTimeout(sip::ClientInviteSessionHandle h) {
    FUNCLOG("onStaleCallTimeout");
    sip::InviteSessionHandler::onStaleCallTimeout(h);
}

// The entry is erased before the session is notified, so each session hears of its end at most
// once. As in removeInvite(), the notification runs outside the lock.
void GbsDialog::onTerminated(sip::InviteSessionHandle h, TerminatedReason reason, const sip::SipMessage* related) {
    FUNCLOG("onTerminated");
    std::shared_ptr<GbsInviteSession> session;
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        auto it = _sessions.find(h.getId());
        if (it == _sessions.end()) return;
        session = std::move(it->second);
        _sessions.erase(it);
        VLOG(1) << "remove map handle, id: " << session->handle_id << ", current size: " << _sessions.size();
    }
    session->onInviteTerminated(h, reason, related);
}

void GbsDialog::onRedirected(sip::ClientInviteSessionHandle, const sip::SipMessage& msg) {
    FUNCLOG("onRedirected");
    print_message("onRedirected", __LINE__, msg);
}

void GbsDialog::onAnswer(sip::InviteSessionHandle h, const sip::SipMessage& msg, const sip::SdpContents& sdp) {
    FUNCLOG("onAnswer");
    if (auto session = find_session(h.getId())) session->onAnswer(h, msg, sdp);
}

void GbsDialog::onOffer(sip::InviteSessionHandle h, const sip::SipMessage& msg, const sip::SdpContents& sdp) {
    FUNCLOG("onOffer");
    if (auto session = find_session(h.getId())) session->onOffer(h, msg, sdp);
}

void GbsDialog::onInfo(sip::InviteSessionHandle h, const sip::SipMessage& msg) {
    FUNCLOG("onInfo");
    std::shared_ptr<GbsInviteSession> session;
    {
        std::lock_guard<std::mutex> lock(_sessionMutex);
        auto it = _sessions.find(h.getId());
        if (it == _sessions.end()) {
            // An INFO is a request that needs a reply, so one without a session is refused with
            // 488 here. Otherwise answering is up to the session.
            if (h.isValid()) h->rejectNIT(488);
            return;
        }
        session = it->second;
    }
    session->onInfo(h, msg);
}

void GbsDialog::onInfoSuccess(sip::InviteSessionHandle h, const sip::SipMessage& msg) {
    FUNCLOG("onInfoSuccess");
    if (auto session = find_session(h.getId())) session->onInfoSuccess(h, msg);
}

void GbsDialog::onInfoFailure(sip::InviteSessionHandle h, const sip::SipMessage& msg) {
    FUNCLOG("onInfoFailure");
    if (auto session = find_session(h.getId())) session->onInfoFailure(h, msg);
}

void GbsDialog::onMessage(sip::InviteSessionHandle, const sip::SipMessage& msg) {
    FUNCLOG("onMessage");
    print_message("onMessage", __LINE__, msg);
}

void GbsDialog::onMessageSuccess(sip::InviteSessionHandle, const sip::SipMessage& msg) {
    FUNCLOG("onMessageSuccess");
    print_message("onMessageSuccess", __LINE__, msg);
}

void GbsDialog::onMessageFailure(sip::InviteSessionHandle, const sip::SipMessage& msg) {
    FUNCLOG("onMessageFailure");
    print_message("onMessageFailure", __LINE__, msg);
}

// ---- pager messages

void GbsDialog::onMessageArrived(sip::ServerPagerMessageHandle h, const sip::SipMessage& message) {
    FUNCLOG("onMessageArrived");
    // The hook's result decides the reply: true sends 200, false 404. It is sent only after the
    // hook returns, so a slow hook delays the answer to the peer.
    h->send(onMessageRequest(message) ? h->accept(200) : h->reject(404));
}

// Common end of both pager outcomes. The completion is removed before use, so it is delivered at
// most once, and a result with an unknown id is ignored. It is posted as a command rather than
// called here, so it runs after this callback has returned and without _pagerMutex held.
void GbsDialog::pager_result(sip::ClientPagerMessageHandle h, bool success, const sip::SipMessage& status) {
    PagerCompletion* completion = nullptr;
    {
        std::lock_guard<std::mutex> lock(_pagerMutex);
        auto it = _pagers.find(h.getId());
        if (it == _pagers.end()) return;
        completion = it->second;
        _pagers.erase(it);
    }
    if (completion != nullptr) _dum.post(new GbsDumCommand(completion, success, status));
}

void GbsDialog::onSuccess(sip::ClientPagerMessageHandle h, const sip::SipMessage& status) {
    FUNCLOG("onSuccess");
    pager_result(h, true, status);
}

void GbsDialog::onFailure(sip::ClientPagerMessageHandle h, const sip::SipMessage& status,
                          std::unique_ptr<sip::Contents>) {
    FUNCLOG("onFailure");
    pager_result(h, false, status);
}

// ---- registrations

void GbsDialog::server_registration(int event, sip::ServerRegistrationHandle h, const sip::SipMessage& reg) {
    // A hook that returns false suppresses the 200, and nothing else is sent from here; it can use
    // the handle to answer in its own way.
    if (onServerRegistration(event, h, reg)) h->accept(200);
}

void GbsDialog::onRefresh(sip::ServerRegistrationHandle h, const sip::SipMessage& reg) {
    FUNCLOG("onRefresh");
    server_registration(ServerRegistrationEvent::Refresh, h, reg);
}

void GbsDialog::onRemove(sip::ServerRegistrationHandle h, const sip::SipMessage& reg) {
    FUNCLOG("onRemove");
    server_registration(ServerRegistrationEvent::Remove, h, reg);
}

// Accepted without asking the hook, so code that tracks registrations through
// onServerRegistration() does not learn of this event; the same holds for onQuery().
void GbsDialog::onRemoveAll(sip::ServerRegistrationHandle h, const sip::SipMessage&) {
    FUNCLOG("onRemoveAll");
    h->accept(200);
}

void GbsDialog::onAdd(sip::ServerRegistrationHandle h, const sip::SipMessage& reg) {
    FUNCLOG("onAdd");
    server_registration(ServerRegistrationEvent::Add, h, reg);
}

void GbsDialog::onQuery(sip::ServerRegistrationHandle h, const sip::SipMessage&) {
    FUNCLOG("onQuery");
    h->accept(200);
}

void GbsDialog::onSuccess(sip::ClientRegistrationHandle h, const sip::SipMessage& response) {
    FUNCLOG("onSuccess");
    // Kept for stopRegistration(), which has no other way to reach the registration. onFailure()
    // stores the handle too.
    _clientRegistration = h;
    onClientRegistration(ClientRegistrationEvent::Success, h, response);
}

void GbsDialog::onRemoved(sip::ClientRegistrationHandle h, const sip::SipMessage& response) {
    FUNCLOG("onRemoved");
    onClientRegistration(ClientRegistrationEvent::Removed, h, response);
}

int GbsDialog::onRequestRetry(sip::ClientRegistrationHandle h, int, const sip::SipMessage& response) {
    FUNCLOG("onRequestRetry");
    onClientRegistration(ClientRegistrationEvent::RequestRetry, h, response);
    return 5;
}

void GbsDialog::onFailure(sip::ClientRegistrationHandle h, const sip::SipMessage& response) {
    FUNCLOG("onFailure");
    _clientRegistration = h;
    onClientRegistration(ClientRegistrationEvent::Failure, h, response);
}

void GbsDialog::onDumCanBeDeleted() {
    FUNCLOG("onDumCanBeDeleted");
    // Releases the wait in shutdown(), which stops the thread only after this.
    _dumDeleted = true;
}
