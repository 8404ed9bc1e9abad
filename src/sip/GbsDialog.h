#pragma once
// The node's SIP dialog layer: the dialog-usage manager over the process's SIP stack, its
// profile and authentication, and the tables that tie invite-session handles to call sessions.
// Every handler runs on the SIP thread; operations called from other threads are posted there.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "sip/GbsDialogParts.h"
#include "sip/GbsInviteSession.h"
#include "sip/InviteSession.h"
#include "sip/Usages.h"

class GbsDialog : public sip::InviteSessionHandler,
                  public sip::ServerPagerMessageHandler,
                  public sip::ClientPagerMessageHandler,
                  public sip::ServerRegistrationHandler,
                  public sip::ClientRegistrationHandler,
                  public sip::DumShutdownHandler {
public:
    // Event numbers handed to the registration hooks.
    struct ServerRegistrationEvent {
        enum : int { Add = 1, Refresh = 2, Remove = 3 };
    };
    struct ClientRegistrationEvent {
        enum : int { Success = 1, Removed = 2, Failure = 3, RequestRetry = 4 };
    };

    // Over the stack of GbsSipStack.
    GbsDialog();
    // Over the given stack (one dialog layer per stack).
    explicit GbsDialog(sip::SipStack& stack);
    ~GbsDialog() override;

    GbsDialog(const GbsDialog&) = delete;
    GbsDialog& operator=(const GbsDialog&) = delete;

    sip::DialogUsageManager& getDum();
    void startup();
    // Ends every usage and waits until the dialog-usage manager has let go of them.
    void shutdown();
    void setGbsProfile(const sip::Data& user, const sip::Data& realm, const sip::Data& password,
                       const sip::Data& authUser);
    bool isMyDomain(const sip::Data& domain);
    // type: sip::TCP (2) or sip::UDP (3). Returns the transport's key, 0 with the reason in
    // errmsg (when given) when the port cannot be bound.
    int addTransport(int type, int port, const sip::Data& ipInterface, sip::Data* errmsg);

    // Outgoing requests; failures arrive later through the handlers.
    void removeTransport(uint32_t key);
    const sip::Data& getPassword() const;
    const sip::Data& getRealm() const;
    void makeSubscribe(const sip::NameAddr& target, const sip::Data& body, const sip::Uri& forceTarget,
                       const sip::Data& event, uint32_t expires);
    void addServerSubscriptionHandler(const sip::Data& event, sip::ServerSubscriptionHandler* handler);
    void addClientSubscriptionHandler(const sip::Data& event, sip::ClientSubscriptionHandler* handler);
    // completion is not owned; it must live until it has been called.
    void pageMessage(const sip::NameAddr& target, const sip::Data& body, const sip::Uri& forceTarget,
                     PagerCompletion* completion);
    void startRegistration(const sip::NameAddr& target, const sip::Uri& forceTarget, int32_t expires);
    void stopRegistration();
    void sendInvite(const sip::NameAddr& target, const sip::Data& subject, const sip::Data& sdp,
                    const sip::Uri& forceTarget, std::shared_ptr<GbsInviteSession> session,
                    const std::map<sip::Data, sip::Data>& headers);
    // Drops the session from the handle table and closes it (outside the table lock).
    void removeInvite(uint64_t id);

    // Hooks for the SIP server.
    virtual void onConnectionTerminated(const sip::Tuple& flow);
    // true answers an incoming MESSAGE 200, false 404.
    virtual bool onMessageRequest(const sip::SipMessage& msg) = 0;
    // The call session for a new INVITE; none leaves the INVITE to be refused.
    virtual std::shared_ptr<GbsInviteSession> createServerSession(sip::ServerInviteSessionHandle h,
                                                                  const sip::SipMessage& invite);
    // true lets the handler accept the REGISTER with 200; false leaves the answer to the hook.
    virtual bool onServerRegistration(int event, sip::ServerRegistrationHandle h, const sip::SipMessage& reg);
    virtual void onClientRegistration(int event, sip::ClientRegistrationHandle h, const sip::SipMessage& response);
    virtual bool isMyRequest(const sip::SipMessage& msg);

    // sip::InviteSessionHandler
    void onNewSession(sip::ClientInviteSessionHandle h, OfferAnswerType oat, const sip::SipMessage& msg) override;
    void onNewSession(sip::ServerInviteSessionHandle h, OfferAnswerType oat, const sip::SipMessage& msg) override;
    void onFailure(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg) override;
    void onConnected(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg) override;
    void onConnected(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;
    void onConnectedConfirmed(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;
    void onStaleCallTimeout(sip::ClientInviteSessionHandle h) override;
    void onTerminated(sip::InviteSessionHandle h, TerminatedReason reason, const sip::SipMessage* related) override;
    void onRedirected(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg) override;
    void onAnswer(sip::InviteSessionHandle h, const sip::SipMessage& msg, const sip::SdpContents& sdp) override;
    void onOffer(sip::InviteSessionHandle h, const sip::SipMessage& msg, const sip::SdpContents& sdp) override;
    void onInfo(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;
    void onInfoSuccess(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;
    void onInfoFailure(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;
    void onMessage(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;
    void onMessageSuccess(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;
    void onMessageFailure(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;

    // sip::ServerPagerMessageHandler, sip::ClientPagerMessageHandler
    void onMessageArrived(sip::ServerPagerMessageHandle h, const sip::SipMessage& message) override;
    void onSuccess(sip::ClientPagerMessageHandle h, const sip::SipMessage& status) override;
    void onFailure(sip::ClientPagerMessageHandle h, const sip::SipMessage& status,
                   std::unique_ptr<sip::Contents> contents) override;

    // sip::ServerRegistrationHandler
    void onRefresh(sip::ServerRegistrationHandle h, const sip::SipMessage& reg) override;
    void onRemove(sip::ServerRegistrationHandle h, const sip::SipMessage& reg) override;
    void onRemoveAll(sip::ServerRegistrationHandle h, const sip::SipMessage& reg) override;
    void onAdd(sip::ServerRegistrationHandle h, const sip::SipMessage& reg) override;
    void onQuery(sip::ServerRegistrationHandle h, const sip::SipMessage& reg) override;

    // sip::ClientRegistrationHandler
    void onSuccess(sip::ClientRegistrationHandle h, const sip::SipMessage& response) override;
    void onRemoved(sip::ClientRegistrationHandle h, const sip::SipMessage& response) override;
    int onRequestRetry(sip::ClientRegistrationHandle h, int retrySeconds, const sip::SipMessage& response) override;
    void onFailure(sip::ClientRegistrationHandle h, const sip::SipMessage& response) override;

    // sip::DumShutdownHandler
    void onDumCanBeDeleted() override;

private:
    std::shared_ptr<GbsInviteSession> find_session(uint64_t id);
    // Adopts the pending session of an outgoing INVITE; false when its Call-ID is not pending.
    bool adopt_session(uint64_t id, const sip::Data& callId, std::shared_ptr<GbsInviteSession>* session);
    // Runs fn on the SIP thread: at once when already there, else posted.
    void on_sip_thread(std::function<void()> fn);
    void server_registration(int event, sip::ServerRegistrationHandle h, const sip::SipMessage& reg);
    void pager_result(sip::ClientPagerMessageHandle h, bool success, const sip::SipMessage& status);

    GbsDialogUsageManager _dum;
    sip::InMemoryRegistrationDatabase _registrations;
    std::shared_ptr<GbsConnectionTermination> _connectionTermination;
    sip::Data _realm;
    sip::Data _password;
    sip::DumThread _dumThread;
    std::atomic<bool> _dumDeleted{true};
    std::mutex _pagerMutex;
    std::map<uint64_t, PagerCompletion*> _pagers;
    sip::ClientRegistrationHandle _clientRegistration;  // SIP thread only
    std::mutex _sessionMutex;
    std::map<sip::Data, std::shared_ptr<GbsInviteSession>> _pendingInvites;
    std::map<uint64_t, std::shared_ptr<GbsInviteSession>> _sessions;
};
