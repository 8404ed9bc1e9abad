/*
 * Declares the two objects that main plugs into the usage manager: one supplies digest
 * credentials, the other receives call, message and registration events. REGISTER is the only
 * method challenged, and the registration callbacks then accept with 200. Call callbacks may start
 * helper threads that outlive the callback, so the handler owns those threads and joins them on
 * destruction.
 */
#pragma once
// The harness's test call handler: how it answers each kind of request (see main.cpp).
#include "sip/Auth.h"
#include "sip/DialogUsageManager.h"
#include "sip/InviteSession.h"
#include "sip/Usages.h"

namespace harness {

// Digest passwords come from the harness's command line; the A1 hash is posted back.
class AuthManager : public sip::ServerAuthManager {
 public:
  AuthManager(sip::DialogUsageManager& dum, sip::Data realm, sip::Data password);
  bool proxyAuthenticationMode() const override { return false; }
  // Other methods, such as INVITE and MESSAGE, go through without a digest challenge.
  bool requiresChallenge(const sip::SipMessage& msg) override { return msg.method() == "REGISTER"; }
  sip::Data getChallengeRealm(const sip::SipMessage&) override { return realm_; }
  // Case is ignored, so "Example" matches a configured "example".
  bool isMyRealm(const sip::Data& realm) override { return sip::isEqualNoCase(realm, realm_); }
  void requestCredential(const sip::Data& user, const sip::Data& realm, const sip::SipMessage& msg,
                         const sip::Data& token) override;

 private:
  sip::Data realm_;
  // One password serves all users; the user name only changes the hash.
  sip::Data password_;
};

class CallHandler : public sip::InviteSessionHandler,
                    public sip::ServerPagerMessageHandler,
                    public sip::ServerRegistrationHandler {
 public:
  explicit CallHandler(sip::DialogUsageManager& dum) : sip::InviteSessionHandler(false), dum_(dum) {}
  ~CallHandler() override;

  void onNewSession(sip::ServerInviteSessionHandle h, OfferAnswerType, const sip::SipMessage& invite) override;
  void onOffer(sip::InviteSessionHandle h, const sip::SipMessage& invite, const sip::SdpContents& offer) override;
  void onConnected(sip::InviteSessionHandle h, const sip::SipMessage& ack) override;
  void onTerminated(sip::InviteSessionHandle h, TerminatedReason reason, const sip::SipMessage* msg) override;
  void onMessageArrived(sip::ServerPagerMessageHandle h, const sip::SipMessage& msg) override;
  void onAdd(sip::ServerRegistrationHandle h, const sip::SipMessage&) override { h->accept(200); }
  void onRefresh(sip::ServerRegistrationHandle h, const sip::SipMessage&) override { h->accept(200); }
  void onRemove(sip::ServerRegistrationHandle h, const sip::SipMessage&) override { h->accept(200); }
  void onRemoveAll(sip::ServerRegistrationHandle h, const sip::SipMessage&) override { h->accept(200); }
  void onQuery(sip::ServerRegistrationHandle h, const sip::SipMessage&) override { h->accept(200); }

  // Waits for the helper threads that answer or end calls.
  void join();

 private:
  sip::DialogUsageManager& dum_;
  // Guards helpers_, which callbacks fill and join() empties from different threads.
  std::mutex mutex_;
  // A finished thread keeps its entry until join() takes it, because destroying a std::thread that
  // is still joinable terminates the program.
  std::vector<std::thread> helpers_;
};

}  // namespace harness
