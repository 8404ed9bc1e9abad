#pragma once
// Handler interfaces of the dialog layer. Every callback runs on the SIP thread.
#include "sip/Handle.h"
#include "sip/SdpContents.h"
#include "sip/SipMessage.h"

namespace sip {

class InviteSessionHandler {
 public:
  enum TerminatedReason { Error, Timeout, Replaced, LocalBye, RemoteBye, LocalCancel, RemoteCancel, Rejected, Referred };
  enum OfferAnswerType { None, Offer, Answer };

  explicit InviteSessionHandler(bool genericOfferAnswer = false) : generic_(genericOfferAnswer) {}
  virtual ~InviteSessionHandler() = default;
  bool isGenericOfferAnswer() const { return generic_; }

  virtual void onNewSession(ClientInviteSessionHandle, OfferAnswerType, const SipMessage&) {}
  virtual void onNewSession(ServerInviteSessionHandle, OfferAnswerType, const SipMessage&) {}
  virtual void onFailure(ClientInviteSessionHandle, const SipMessage&) {}
  virtual void onEarlyMedia(ClientInviteSessionHandle, const SipMessage&, const SdpContents&) {}
  virtual void onProvisional(ClientInviteSessionHandle, const SipMessage&) {}
  virtual void onConnected(ClientInviteSessionHandle, const SipMessage&) {}
  // The ACK of our 2xx arrived.
  virtual void onConnected(InviteSessionHandle, const SipMessage&) {}
  // Server side: the same ACK, after onConnected, once the dialog is confirmed.
  virtual void onConnectedConfirmed(InviteSessionHandle, const SipMessage&) {}
  virtual void onStaleCallTimeout(ClientInviteSessionHandle) {}
  // The session ended; related is the message that ended it, when there is one.
  virtual void onTerminated(InviteSessionHandle, TerminatedReason, const SipMessage* /*related*/) {}
  virtual void onRedirected(ClientInviteSessionHandle, const SipMessage&) {}
  virtual void onAnswer(InviteSessionHandle, const SipMessage&, const SdpContents&) {}
  virtual void onOffer(InviteSessionHandle, const SipMessage&, const SdpContents&) {}
  // An INVITE without SDP: provideOffer, then accept.
  virtual void onOfferRequired(InviteSessionHandle, const SipMessage&) {}
  // An in-dialog INFO: answer it with acceptNIT or rejectNIT, now or later from any thread.
  virtual void onInfo(InviteSessionHandle h, const SipMessage&);
  virtual void onInfoSuccess(InviteSessionHandle, const SipMessage&) {}
  virtual void onInfoFailure(InviteSessionHandle, const SipMessage&) {}
  // An in-dialog MESSAGE; accepted with 200 when the callback returns without answering.
  virtual void onMessage(InviteSessionHandle, const SipMessage&) {}
  virtual void onMessageSuccess(InviteSessionHandle, const SipMessage&) {}
  virtual void onMessageFailure(InviteSessionHandle, const SipMessage&) {}
  virtual void onAckNotReceived(InviteSessionHandle) {}

 private:
  bool generic_;
};

class ServerPagerMessageHandler {
 public:
  virtual ~ServerPagerMessageHandler() = default;
  virtual void onMessageArrived(ServerPagerMessageHandle, const SipMessage& message) = 0;
};

class ClientPagerMessageHandler {
 public:
  virtual ~ClientPagerMessageHandler() = default;
  virtual void onSuccess(ClientPagerMessageHandle, const SipMessage& status) = 0;
  virtual void onFailure(ClientPagerMessageHandle, const SipMessage& status, std::unique_ptr<Contents> contents) = 0;
};

class ServerRegistrationHandler {
 public:
  virtual ~ServerRegistrationHandler() = default;
  virtual void onRefresh(ServerRegistrationHandle, const SipMessage& reg) = 0;
  virtual void onRemove(ServerRegistrationHandle, const SipMessage& reg) = 0;
  virtual void onRemoveAll(ServerRegistrationHandle, const SipMessage& reg) = 0;
  virtual void onAdd(ServerRegistrationHandle, const SipMessage& reg) = 0;
  virtual void onQuery(ServerRegistrationHandle, const SipMessage& reg) = 0;
};

class ClientRegistrationHandler {
 public:
  virtual ~ClientRegistrationHandler() = default;
  virtual void onSuccess(ClientRegistrationHandle, const SipMessage& response) = 0;
  virtual void onRemoved(ClientRegistrationHandle, const SipMessage& response) = 0;
  // Seconds until the registration is tried again; below 0 ends it with onFailure.
  virtual int onRequestRetry(ClientRegistrationHandle, int retrySeconds, const SipMessage& response) = 0;
  virtual void onFailure(ClientRegistrationHandle, const SipMessage& response) = 0;
};

class ClientSubscriptionHandler {
 public:
  virtual ~ClientSubscriptionHandler() = default;
  // A NOTIFY arrived; it is answered 200 when the callback returns.
  virtual void onUpdateActive(ClientSubscriptionHandle, const SipMessage& notify) = 0;
  virtual void onUpdatePending(ClientSubscriptionHandle, const SipMessage& notify) { (void)notify; }
  // The subscription ended (NOTIFY terminated, a failure response, or end()).
  virtual void onTerminated(ClientSubscriptionHandle, const SipMessage* msg) = 0;
};

class ServerSubscriptionHandler {
 public:
  virtual ~ServerSubscriptionHandler() = default;
  // A new SUBSCRIBE: answer with the handle's accept or reject.
  virtual void onNewSubscription(ServerSubscriptionHandle, const SipMessage& sub) = 0;
  virtual void onTerminated(ServerSubscriptionHandle) = 0;
};

class DumShutdownHandler {
 public:
  virtual ~DumShutdownHandler() = default;
  virtual void onDumCanBeDeleted() = 0;
};

}  // namespace sip
