#pragma once
// The dialog layer over a SipStack: validates incoming requests against the profile, runs
// digest authentication, matches dialogs, and drives the usages (invite sessions, registrations,
// pager messages, subscriptions). Everything runs on the stack's SIP thread; post() is the way in
// from other threads, and usage operations called off that thread are posted for you.
//
// Typical set-up:
//   sip::SipStack stack;
//   sip::DialogUsageManager dum(stack);
//   dum.setMasterProfile(profile);
//   dum.setInviteSessionHandler(&handler); ...
//   stack.addTransport(sip::UDP, 5060); stack.addTransport(sip::TCP, 5060);
//   sip::DumThread thread(dum); thread.run(); stack.run();
#include <atomic>
#include <map>
#include <set>

#include "sip/Auth.h"
#include "sip/Handlers.h"
#include "sip/MasterProfile.h"
#include "sip/SipStack.h"

namespace sip {

class DialogUsageManager : public TransactionUser {
 public:
  explicit DialogUsageManager(SipStack& stack, bool createDefaultFeatures = false);
  ~DialogUsageManager() override;

  SipStack& getSipStack() { return stack_; }
  Postable* dumIncomingTarget() { return nullptr; }

  void setMasterProfile(const std::shared_ptr<MasterProfile>& p) { profile_ = p; }
  const std::shared_ptr<MasterProfile>& getMasterProfile() const { return profile_; }
  void setServerAuthManager(std::shared_ptr<ServerAuthManager> m) { serverAuth_ = std::move(m); }
  void setClientAuthManager(std::shared_ptr<ClientAuthManager> m) { clientAuth_ = std::move(m); }
  void setDomainMatcher(std::shared_ptr<DomainMatcher> m) { domainMatcher_ = std::move(m); }
  DomainMatcher* getDomainMatcher() const { return domainMatcher_.get(); }
  void registerForConnectionTermination(std::shared_ptr<Postable> listener) { connectionListeners_.push_back(listener); }
  void setRegistrationPersistenceManager(RegistrationPersistenceManager* m) { registrations_ = m; }
  RegistrationPersistenceManager* getRegistrationPersistenceManager() const { return registrations_; }

  void setInviteSessionHandler(InviteSessionHandler* h) { inviteHandler_ = h; }
  void setServerPagerMessageHandler(ServerPagerMessageHandler* h) { serverPagerHandler_ = h; }
  void setClientPagerMessageHandler(ClientPagerMessageHandler* h) { clientPagerHandler_ = h; }
  void setServerRegistrationHandler(ServerRegistrationHandler* h) { serverRegHandler_ = h; }
  void setClientRegistrationHandler(ClientRegistrationHandler* h) { clientRegHandler_ = h; }
  void addClientSubscriptionHandler(const Data& event, ClientSubscriptionHandler* h) { clientSubHandlers_[event] = h; }
  void addServerSubscriptionHandler(const Data& event, ServerSubscriptionHandler* h) { serverSubHandlers_[event] = h; }

  // Requests of our own. make* build the request (From = the profile's default From with a new
  // tag, a new Call-ID, CSeq 1, User-Agent); send() sends it and creates its usage. Both on the
  // SIP thread or posted there by the caller.
  std::shared_ptr<SipMessage> makeInviteSession(const NameAddr& target, const Contents* offer);
  std::shared_ptr<SipMessage> makeRegistration(const NameAddr& target);
  std::shared_ptr<SipMessage> makeSubscription(const NameAddr& target, const Data& event, uint32_t expires);
  ClientPagerMessageHandle makePagerMessage(const NameAddr& target);
  void send(std::shared_ptr<SipMessage> request);

  // Runs on the SIP thread (commands own themselves and are deleted after running).
  void post(std::function<void()> fn) { stack_.post(std::move(fn)); }
  void post(DumCommand* cmd);
  void post(UserAuthInfo* info);
  bool isSipThread() const { return stack_.isSipThread(); }

  // Starts and stops taking messages (DumThread calls these).
  void start();
  // Ends every usage (BYE, 480 or CANCEL as their state needs), then calls
  // handler->onDumCanBeDeleted on the SIP thread.
  void forceShutdown(DumShutdownHandler* handler);

  // TransactionUser; isForMe may be overridden to share a stack.
  bool isForMe(const SipMessage& msg) override;

  size_t usageCount() const { return usages_.size(); }

  // For the usages.
  MasterProfile& profile() { return *profile_; }
  InviteSessionHandler* inviteHandler() { return inviteHandler_; }
  ClientPagerMessageHandler* clientPagerHandler() { return clientPagerHandler_; }
  ServerRegistrationHandler* serverRegistrationHandler() { return serverRegHandler_; }
  ClientRegistrationHandler* clientRegistrationHandler() { return clientRegHandler_; }
  ClientSubscriptionHandler* clientSubscriptionHandler(const Data& event);
  ServerSubscriptionHandler* serverSubscriptionHandler(const Data& event);
  // Sends a request of a usage in a new client transaction; responses go to owner.
  Data sendRequestKey(BaseUsage& owner, const SipMessage& req);
  void sendResponse(const Data& txKey, const SipMessage& resp);
  void addDialog(const Data& callId, const Data& localTag, const Data& remoteTag, uint64_t id);
  void removeUsage(uint64_t id);
  void fillContact(SipMessage& msg);
  uint64_t newId() { return nextId_++; }
  std::shared_ptr<BaseUsage> findUsage(uint64_t id);

 private:
  void onRequest(std::unique_ptr<SipMessage> req, const Data& txKey) override;
  void onResponse(std::unique_ptr<SipMessage> resp, const Data& txKey) override;
  void onClientTimeout(const Data& txKey) override;
  void onCancel(const Data& inviteKey, const SipMessage& cancel) override;
  void onConnectionTerminated(const Tuple& flow) override;

  bool validate(const SipMessage& req, const Data& txKey);
  bool authenticate(std::unique_ptr<SipMessage>& req, const Data& txKey);
  void afterAuth(const UserAuthInfo& info);
  bool pendingAuthFor(const Data& txKey) const;
  void dispatch(std::unique_ptr<SipMessage> req, const Data& txKey);
  void reply(const SipMessage& req, const Data& txKey, int code, std::function<void(SipMessage&)> extra = {});
  std::shared_ptr<BaseUsage> findDialog(const Data& callId, const Data& localTag, const Data& remoteTag);
  std::unique_ptr<SipMessage> baseRequest(const Data& method, const NameAddr& target);
  void onNewInvite(std::unique_ptr<SipMessage> req, const Data& txKey);
  void onRegister(std::unique_ptr<SipMessage> req, const Data& txKey);
  void onMessage(std::unique_ptr<SipMessage> req, const Data& txKey);
  void onSubscribe(std::unique_ptr<SipMessage> req, const Data& txKey);
  void maybeFinishShutdown();
  // Answers a request a handler left pending by failing: through its usage, or here.
  void answerIfPending(const SipMessage& req, const Data& txKey, int code);
  // Runs fn; a request it leaves pending by throwing is answered 400 (ParseException) or 500.
  void guarded(const SipMessage& req, const Data& txKey, const std::function<void()>& fn);

  SipStack& stack_;
  std::shared_ptr<MasterProfile> profile_;
  std::shared_ptr<ServerAuthManager> serverAuth_;
  std::shared_ptr<ClientAuthManager> clientAuth_;
  std::shared_ptr<DomainMatcher> domainMatcher_;
  std::vector<std::shared_ptr<Postable>> connectionListeners_;
  RegistrationPersistenceManager* registrations_ = nullptr;
  InviteSessionHandler* inviteHandler_ = nullptr;
  ServerPagerMessageHandler* serverPagerHandler_ = nullptr;
  ClientPagerMessageHandler* clientPagerHandler_ = nullptr;
  ServerRegistrationHandler* serverRegHandler_ = nullptr;
  ClientRegistrationHandler* clientRegHandler_ = nullptr;
  std::map<Data, ClientSubscriptionHandler*> clientSubHandlers_;
  std::map<Data, ServerSubscriptionHandler*> serverSubHandlers_;

  std::map<uint64_t, std::shared_ptr<BaseUsage>> usages_;
  std::map<Data, uint64_t> dialogs_;          // "callid localtag remotetag" -> usage
  struct ClientTx {
    uint64_t owner;
    std::shared_ptr<SipMessage> request;
  };
  std::map<Data, ClientTx> clientTxs_;         // transaction key -> owner
  std::map<Data, uint64_t> serverInvites_;     // INVITE transaction key -> session
  struct PendingAuth {
    std::unique_ptr<SipMessage> request;
    Data txKey;
  };
  std::map<Data, PendingAuth> pendingAuth_;
  std::atomic<uint64_t> nextId_{1};
  uint64_t nextToken_ = 1;
  std::atomic<bool> started_{false};
  DumShutdownHandler* shutdownHandler_ = nullptr;
  bool stopping_ = false;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

// Starts and stops the dialog layer on the stack's SIP thread (the stack's thread runs it).
class DumThread {
 public:
  explicit DumThread(DialogUsageManager& dum) : dum_(dum) {}
  void run() { dum_.start(); }
  void shutdown() {}
  void join() {}

 private:
  DialogUsageManager& dum_;
};

}  // namespace sip
