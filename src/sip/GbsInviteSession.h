#pragma once

#include <cstdint>

#include "sip/Handlers.h"
#include "sip/InviteSession.h"

// A call session driven by the dialog layer. Every callback runs on the SIP thread; the dialog
// layer keeps the session in its handle table under handle_id.
class GbsInviteSession {
public:
    virtual ~GbsInviteSession() = default;

    // Ends the call (BYE) and forgets the handle; true when there was a dialog to end.
    virtual bool close() = 0;
    virtual void onClientNewSession(sip::ClientInviteSessionHandle h, const sip::SipMessage& response);
    virtual void onServerNewSession(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite);
    virtual void onInviteTerminated(sip::InviteSessionHandle h, sip::InviteSessionHandler::TerminatedReason reason,
                                    const sip::SipMessage* related);
    virtual void onAnswer(sip::InviteSessionHandle h, const sip::SipMessage& msg, const sip::SdpContents& sdp);
    virtual void onOffer(sip::InviteSessionHandle h, const sip::SipMessage& msg, const sip::SdpContents& sdp);
    virtual void onClientConnected(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg);
    virtual void onServerConnected(sip::InviteSessionHandle h, const sip::SipMessage& ack);
    virtual void onConnectedConfirmed(sip::InviteSessionHandle h, const sip::SipMessage& msg);
    // Accepts the INFO with 200 and no body.
    virtual void onInfo(sip::InviteSessionHandle h, const sip::SipMessage& info);
    virtual void onInfoSuccess(sip::InviteSessionHandle h, const sip::SipMessage& response);
    virtual void onInfoFailure(sip::InviteSessionHandle h, const sip::SipMessage& response);

    uint64_t handle_id = 0;
};
