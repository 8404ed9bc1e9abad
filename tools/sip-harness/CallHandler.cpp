/*
 * Drives the harness's side of a SIP call from session callbacks, choosing the behaviour by the
 * INVITE's Subject header and by whether it carried SDP. An INVITE without SDP is offered to and
 * accepted inside the callback, while an offer is answered from a helper thread after a delay.
 * Helpers that answer or hang up are collected in one mutex-guarded list, which join() empties and
 * waits on. Digest lookups are separate: the hash is computed at once and posted to the usage
 * manager.
 */
#include "CallHandler.h"

#include <chrono>
#include <iostream>

namespace harness {

namespace {
const char* kOffer =
    "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 30000 RTP/AVP 96 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\n"
    "y=0200000001\r\n";
const char* kAnswer =
    "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 30002 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0200000001\r\n";
}  // namespace

AuthManager::AuthManager(sip::DialogUsageManager& dum, sip::Data realm, sip::Data password)
    : sip::ServerAuthManager(dum), realm_(std::move(realm)), password_(std::move(password)) {}

// The hash covers the realm passed in, not realm_. isMyRealm() ignores case, so the two may differ
// in spelling, and that would change the MD5. The token goes back unchanged with the result.
void AuthManager::requestCredential(const sip::Data& user, const sip::Data& realm, const sip::SipMessage&,
                                    const sip::Data& token) {
  dum_.post(new sip::UserAuthInfo(user, realm, sip::md5Hex(user + ":" + realm + ":" + password_), token));
}

CallHandler::~CallHandler() { join(); }

// Swapping the list out under the lock lets callbacks add helpers while this waits. A helper added
// after the swap stays for the next call. With an empty list it returns at once, so the destructor
// can repeat an earlier join.
void CallHandler::join() {
  std::vector<std::thread> helpers;
  {
    std::lock_guard lock(mutex_);
    helpers.swap(helpers_);
  }
  for (auto& t : helpers) t.join();
}

void CallHandler::onNewSession(sip::ServerInviteSessionHandle h, OfferAnswerType type, const sip::SipMessage& invite) {
  auto subject = invite.header("Subject");
  if (subject == "reject") {
    sip::WarningCategory w{488, "stream", "header: Stream-ID not exist"};
    h->reject(488, &w);
    return;
  }
  if (subject == "slow") return;  // left unanswered until the caller cancels
  // Only an INVITE without SDP is offered to here; one with an offer is answered through
  // onOffer().
  if (type == None) {
    h->provideOffer(sip::SdpContents(kOffer));
    h->accept(200);
  }
}

void CallHandler::onOffer(sip::InviteSessionHandle h, const sip::SipMessage&, const sip::SdpContents&) {
  // the answer comes later from another thread, as a media sender would give it
  sip::ServerInviteSessionHandle server(h);
  std::lock_guard lock(mutex_);
  helpers_.emplace_back([server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The session may have gone during the 200 ms sleep, so the handle is checked before use.
    if (!server.isValid()) return;
    try {
      server->provideAnswer(sip::SdpContents(kAnswer));
      server->accept(200);
    } catch (const sip::BaseException&) {
      // the call ended meanwhile
    }
  });
}

void CallHandler::onConnected(sip::InviteSessionHandle h, const sip::SipMessage& ack) {
  sip::ServerInviteSessionHandle server(h);
  if (server.isValid() && server->getInvite().header("Subject") == "hangup") {
    std::lock_guard lock(mutex_);
    // Waits 300 ms after the ACK before ending the call, and checks the handle again because the
    // caller may hang up first.
    helpers_.emplace_back([h] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      try {
        if (h.isValid()) h->end();
      } catch (const sip::BaseException&) {
      }
    });
  }
  (void)ack;
}

void CallHandler::onTerminated(sip::InviteSessionHandle, TerminatedReason reason, const sip::SipMessage*) {
  if (reason == Error) std::cerr << "call ended with an error\n";
}

void CallHandler::onMessageArrived(sip::ServerPagerMessageHandle h, const sip::SipMessage&) {
  h->send(h->accept(200));
}

}  // namespace harness
