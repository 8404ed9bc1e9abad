#pragma once
// Invite sessions: the common dialog part (InviteSession) and the server and client sides.
#include <deque>
#include <optional>

#include "sip/Handlers.h"

namespace sip {

class InviteSession : public BaseUsage {
 public:
  enum class State { Early, Accepted, Connected, Terminated };

  // Offer/answer: the SDP sent with the next final response (server) or ACK (client).
  virtual void provideOffer(const SdpContents& offer);
  virtual void provideAnswer(const SdpContents& answer);
  // Ends the session: BYE when connected; see the subclasses for the other states.
  virtual void end() = 0;
  // In-dialog requests of our own (one INFO or MESSAGE at a time, later ones queued).
  void info(const Contents& body);
  void message(const Contents& body);
  // Answers the pending in-dialog INFO or MESSAGE.
  void acceptNIT(int code = 200, const Contents* body = nullptr);
  void rejectNIT(int code = 488);

  bool isConnected() const { return state_ == State::Connected; }
  bool isTerminated() const { return state_ == State::Terminated; }
  const SdpContents* getLocalSdp() const { return localSdp_ ? &*localSdp_ : nullptr; }
  const SdpContents* getRemoteSdp() const { return remoteSdp_ ? &*remoteSdp_ : nullptr; }
  const Data& getCallId() const { return callId_; }
  const Data& getLocalTag() const { return localTag_; }
  const Data& getRemoteTag() const { return remoteTag_; }
  InviteSessionHandle getSessionHandle();

 protected:
  InviteSession(DialogUsageManager& dum, uint64_t id) : BaseUsage(dum, id) {}
  void onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) override;
  void onResponse(const SipMessage& resp, const Data& txKey) override;
  void onTimeout(const Data& txKey) override;
  bool ownsServerTx(const Data& txKey) const override { return pendingNit_ && txKey == pendingNitKey_; }
  void failServerTx(const Data& txKey, int code) override {
    if (ownsServerTx(txKey)) rejectNIT(code);
  }
  std::unique_ptr<SipMessage> makeInDialog(const Data& method);
  void sendBye();
  // Fires onTerminated once and drops the usage.
  void terminate(InviteSessionHandler::TerminatedReason reason, const SipMessage* related);
  void sendNit(const Data& method, const Contents& body);
  void sendNextNit();
  void respondInDialog(const SipMessage& req, const Data& txKey, int code);
  Uri dialogTarget() const;
  InviteSessionHandler* handler();
  virtual void cancelTimers() {}

  State state_ = State::Early;
  Data callId_;
  Data localTag_;
  Data remoteTag_;
  NameAddr localAddr_;
  NameAddr remoteAddr_;
  Uri remoteTarget_;
  std::vector<Data> routeSet_;
  Tuple peerFlow_;
  uint32_t localCSeq_ = 1;
  std::optional<SdpContents> localSdp_;
  std::optional<SdpContents> remoteSdp_;
  // pending incoming INFO/MESSAGE
  std::unique_ptr<SipMessage> pendingNit_;
  Data pendingNitKey_;
  // outgoing INFO/MESSAGE
  struct OutNit {
    Data method;
    std::unique_ptr<Contents> body;
  };
  std::deque<OutNit> nitQueue_;
  Data nitTxKey_;
  Data nitMethod_;
  Data byeTxKey_;
};

class ServerInviteSession : public InviteSession {
 public:
  ServerInviteSession(DialogUsageManager& dum, uint64_t id, const SipMessage& invite, const Data& txKey);

  // Sends the final response: 2xx with the provided offer or answer, retransmitted until the ACK.
  void accept(int code = 200);
  void provisional(int code = 180);
  // Rejects the INVITE (with one Warning header when given); onTerminated fires at once.
  void reject(int code, const WarningCategory* warning = nullptr);
  // Unanswered: 480. Answered without ACK yet: BYE once the ACK arrives (or when it times out).
  // Connected: BYE.
  void end() override;
  ServerInviteSessionHandle getHandle();
  const SipMessage& getInvite() const { return *invite_; }
  bool isAnswered() const { return answered_; }

 protected:
  void onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) override;
  void onAck(const SipMessage& ack) override;
  void onCancel(const SipMessage& cancel) override;
  void forceEnd() override { end(); }
  void cancelTimers() override;
  bool ownsServerTx(const Data& k) const override { return (!answered_ && k == txKey_) || InviteSession::ownsServerTx(k); }
  void failServerTx(const Data& k, int code) override {
    if (!answered_ && k == txKey_) reject(code);
    else InviteSession::failServerTx(k, code);
  }

 private:
  void retransmit2xx();
  void ackTimeout();
  std::unique_ptr<SipMessage> invite_;
  Data txKey_;
  bool answered_ = false;
  bool offeredIn2xx_ = false;
  bool endAfterAck_ = false;
  std::unique_ptr<SipMessage> ok_;
  unsigned interval_ = 0;
  uint64_t retransmitTimer_ = 0;
  uint64_t ackTimer_ = 0;
};

class ClientInviteSession : public InviteSession {
 public:
  ClientInviteSession(DialogUsageManager& dum, uint64_t id, const SipMessage& invite);
  // Before a final response: CANCEL. Connected: BYE.
  void end() override;
  ClientInviteSessionHandle getHandle();
  void start(const Data& txKey);

 protected:
  void onResponse(const SipMessage& resp, const Data& txKey) override;
  void onTimeout(const Data& txKey) override;
  void onResent(const Data& txKey, const Data& newKey, const SipMessage& req) override;
  void forceEnd() override { end(); }
  void cancelTimers() override;

 private:
  void sendCancel();
  void sendAck(const SipMessage& ok);
  void staleCall();
  std::unique_ptr<SipMessage> invite_;
  std::unique_ptr<SipMessage> ack_;
  Data txKey_;
  bool offered_ = false;
  bool newSessionFired_ = false;
  bool final_ = false;
  uint64_t staleTimer_ = 0;
};

}  // namespace sip
