/*
 * Carries the dialog-usage manager's questions and events to GbsDialog through an unowned pointer,
 * so the dialog must outlive these adapters. A REGISTER is challenged in the dialog's realm, then
 * the credential lookup posts a hash back to the manager.
 */
#include "sip/GbsDialogParts.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "sip/GbsDialog.h"

GbsDialogUsageManager::GbsDialogUsageManager(sip::SipStack& stack, GbsDialog* dialog)
    : sip::DialogUsageManager(stack, false), _dialog(dialog) {}

bool GbsDialogUsageManager::isForMe(const sip::SipMessage& msg) { return _dialog->isMyRequest(msg); }

GbsServerAuthManager::GbsServerAuthManager(GbsDialog* dialog)
    : sip::ServerAuthManager(dialog->getDum(), dialog->getDum().dumIncomingTarget(), false, sip::Data()),
      _dialog(dialog) {}

void GbsServerAuthManager::requestCredential(const sip::Data& user, const sip::Data& realm, const sip::SipMessage&,
                                             const sip::Data& transactionToken) {
    // Digest authentication's A1 hash: user "u", realm "r" and password "p" give the MD5 of
    // "u:r:p". The transaction token goes back with it to tie the answer to the waiting request.
    const sip::Data a1 = sip::md5Hex(user + ":" + realm + ":" + _dialog->getPassword());
    dum_.post(new sip::UserAuthInfo(user, realm, a1, transactionToken));
}

bool GbsServerAuthManager::requiresChallenge(const sip::SipMessage& msg) { return msg.method() == "REGISTER"; }

sip::Data GbsServerAuthManager::getChallengeRealm(const sip::SipMessage&) { return _dialog->getRealm(); }

bool GbsDomainMatcher::isMyDomain(const sip::Data& domain) const { return _dialog->isMyDomain(domain); }

void GbsConnectionTermination::post(sip::Message* msg) {
    // Takes ownership first, so a message of another type is freed too, without reaching the
    // dialog.
    std::unique_ptr<sip::Message> owned(msg);
    if (auto* terminated = dynamic_cast<sip::ConnectionTerminated*>(msg)) {
        _dialog->onConnectionTerminated(terminated->getFlow());
    }
}

void GbsDumCommand::executeCommand() {
    // A null callback means nobody waits for the result.
    if (_callback != nullptr) _callback->completion(_success, _response);
}

sip::Message* GbsDumCommand::clone() const {
    std::fprintf(stderr, "%s\n", "virtual sip::Message* GbsDumCommand::clone() const");
    std::abort();
}
