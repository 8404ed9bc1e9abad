#pragma once
// The small adapters through which the dialog-usage manager reaches GbsDialog.

#include <ostream>

#include "sip/Auth.h"
#include "sip/DialogUsageManager.h"
#include "sip/DumCommand.h"

class GbsDialog;

// Result of an outgoing MESSAGE; called once on the SIP thread with true for a 2xx.
class PagerCompletion {
public:
    virtual ~PagerCompletion() = default;
    virtual void completion(bool success, const sip::SipMessage& response) = 0;
};

// Asks GbsDialog::isMyRequest whether an incoming message is ours.
class GbsDialogUsageManager : public sip::DialogUsageManager {
public:
    GbsDialogUsageManager(sip::SipStack& stack, GbsDialog* dialog);
    bool isForMe(const sip::SipMessage& msg) override;

private:
    GbsDialog* _dialog;
};

// Digest challenge of REGISTER with the dialog's realm and password.
class GbsServerAuthManager : public sip::ServerAuthManager {
public:
    GbsServerAuthManager(GbsDialog* dialog);
    void requestCredential(const sip::Data& user, const sip::Data& realm, const sip::SipMessage& msg,
                           const sip::Data& transactionToken) override;
    bool proxyAuthenticationMode() const override { return false; }
    bool requiresChallenge(const sip::SipMessage& msg) override;
    bool authorizedForThisIdentity(const sip::Data&, const sip::Data&, const sip::Uri&) override { return true; }
    sip::Data getChallengeRealm(const sip::SipMessage& msg) override;

private:
    GbsDialog* _dialog;
};

class GbsDomainMatcher : public sip::DomainMatcher {
public:
    explicit GbsDomainMatcher(GbsDialog* dialog) : _dialog(dialog) {}
    bool isMyDomain(const sip::Data& domain) const override;

private:
    GbsDialog* _dialog;
};

// Hands the flow of each closed connection to GbsDialog::onConnectionTerminated.
class GbsConnectionTermination : public sip::Postable {
public:
    explicit GbsConnectionTermination(GbsDialog* dialog) : _dialog(dialog) {}
    void post(sip::Message* msg) override;

private:
    GbsDialog* _dialog;
};

// Runs a pager completion on the SIP thread.
class GbsDumCommand : public sip::DumCommand {
public:
    GbsDumCommand(PagerCompletion* callback, bool success, const sip::SipMessage& response)
        : _callback(callback), _success(success), _response(response) {}
    void executeCommand() override;
    std::ostream& encode(std::ostream& os) const override { return os << " ShutdownCmd: "; }
    std::ostream& encodeBrief(std::ostream& os) const override { return encode(os); }
    // Commands are never cloned.
    sip::Message* clone() const override;

private:
    PagerCompletion* _callback;
    bool _success;
    sip::SipMessage _response;
};
