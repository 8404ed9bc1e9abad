/*
 * Default callbacks for a call session: all do nothing except onInfo, which answers the request. A
 * subclass overrides the events it needs and must supply close(), which has no default.
 */
#include "sip/GbsInviteSession.h"

void GbsInviteSession::onClientNewSession(sip::ClientInviteSessionHandle, const sip::SipMessage&) {}
void GbsInviteSession::onServerNewSession(sip::ServerInviteSessionHandle, const sip::SipMessage&) {}
void GbsInviteSession::onInviteTerminated(sip::InviteSessionHandle, sip::InviteSessionHandler::TerminatedReason,
                                          const sip::SipMessage*) {}
void GbsInviteSession::onAnswer(sip::InviteSessionHandle, const sip::SipMessage&, const sip::SdpContents&) {}
void GbsInviteSession::onOffer(sip::InviteSessionHandle, const sip::SipMessage&, const sip::SdpContents&) {}
void GbsInviteSession::onClientConnected(sip::ClientInviteSessionHandle, const sip::SipMessage&) {}
void GbsInviteSession::onServerConnected(sip::InviteSessionHandle, const sip::SipMessage&) {}
void GbsInviteSession::onConnectedConfirmed(sip::InviteSessionHandle, const sip::SipMessage&) {}

// An INFO is a request that needs a final response, so an override has to send one itself.
void GbsInviteSession::onInfo(sip::InviteSessionHandle h, const sip::SipMessage&) {
    // The handle can outlast the session it refers to, so it is checked before it is dereferenced.
    if (h.isValid()) h->acceptNIT(200);
}

void GbsInviteSession::onInfoSuccess(sip::InviteSessionHandle, const sip::SipMessage&) {}
void GbsInviteSession::onInfoFailure(sip::InviteSessionHandle, const sip::SipMessage&) {}
