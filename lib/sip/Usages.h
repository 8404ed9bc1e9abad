#pragma once
// Non-invite usages: registrations, pager messages and subscriptions, server and client sides.
#include <deque>

#include "sip/Handlers.h"

namespace sip {

// One REGISTER received (after authentication). Contacts are stored when it is accepted.
class ServerRegistration : public BaseUsage {
 public:
  enum class Event { Add, Refresh, Remove, RemoveAll, Query };
  ServerRegistration(DialogUsageManager& dum, uint64_t id, const SipMessage& reg, const Data& txKey);
  void accept(int code = 200);
  void reject(int code);
  const Data& getAor() const { return aor_; }
  const SipMessage& getRequest() const { return *request_; }
  ServerRegistrationHandle getHandle();
  // Works out which event the REGISTER is; throws ParseException on a bad Contact.
  Event classify();

 protected:
  void onResponse(const SipMessage&, const Data&) override {}
  void onTimeout(const Data&) override {}
  void forceEnd() override;
  bool ownsServerTx(const Data& k) const override { return !answered_ && k == txKey_; }
  void failServerTx(const Data& k, int code) override {
    if (ownsServerTx(k)) reject(code);
  }

 private:
  std::unique_ptr<SipMessage> request_;
  Data txKey_;
  Data aor_;
  bool answered_ = false;
};

// A client usage that keeps one request and sends it again (next CSeq) to refresh or retry it.
class RefreshingUsage : public BaseUsage {
 public:
  const SipMessage& getRequest() const { return *request_; }
  // Sends the request in a new transaction.
  void send();
  // Withdraws it: the request again with Expires 0.
  void end();

 protected:
  RefreshingUsage(DialogUsageManager& dum, uint64_t id, const SipMessage& req);
  void onResent(const Data& txKey, const Data& newKey, const SipMessage& req) override;
  // Sends the request again with the next CSeq, now or after seconds.
  void sendNext();
  void sendNextIn(int seconds);
  void cancelResend();
  void forceEnd() override;

  std::unique_ptr<SipMessage> request_;
  Data txKey_;
  uint64_t timer_ = 0;
  bool ending_ = false;
};

// Our own registration: refreshed before it expires, retried as the handler says, end() removes it.
class ClientRegistration : public RefreshingUsage {
 public:
  ClientRegistration(DialogUsageManager& dum, uint64_t id, const SipMessage& reg) : RefreshingUsage(dum, id, reg) {}
  ClientRegistrationHandle getHandle();

 protected:
  void onResponse(const SipMessage& resp, const Data& txKey) override;
  void onTimeout(const Data& txKey) override;
};

class ServerPagerMessage : public BaseUsage {
 public:
  ServerPagerMessage(DialogUsageManager& dum, uint64_t id, const SipMessage& msg, const Data& txKey);
  // Build the response; send() sends it (and ends the usage). SIP thread only.
  std::shared_ptr<SipMessage> accept(int code = 200);
  std::shared_ptr<SipMessage> reject(int code);
  void send(const std::shared_ptr<SipMessage>& response);
  bool isAnswered() const { return answered_; }
  ServerPagerMessageHandle getHandle();

 protected:
  void onResponse(const SipMessage&, const Data&) override {}
  void onTimeout(const Data&) override {}
  void forceEnd() override;
  bool ownsServerTx(const Data& k) const override { return !answered_ && k == txKey_; }
  void failServerTx(const Data& k, int code) override {
    if (ownsServerTx(k)) send(reject(code));
  }

 private:
  std::unique_ptr<SipMessage> request_;
  Data txKey_;
  bool answered_ = false;
};

// Outgoing MESSAGE requests to one target, sent one at a time.
class ClientPagerMessage : public BaseUsage {
 public:
  ClientPagerMessage(DialogUsageManager& dum, uint64_t id, std::unique_ptr<SipMessage> request);
  // The MESSAGE template (force target, extra headers): change it before the first page(), or on
  // the SIP thread.
  SipMessage& getMessageRequest() { return *request_; }
  void page(std::unique_ptr<Contents> contents);
  void end();
  ClientPagerMessageHandle getHandle();

 protected:
  void onResponse(const SipMessage& resp, const Data& txKey) override;
  void onTimeout(const Data& txKey) override;
  void onResent(const Data& txKey, const Data& newKey, const SipMessage& req) override;
  void forceEnd() override { end(); }

 private:
  void sendNext();
  std::unique_ptr<SipMessage> request_;
  std::deque<std::unique_ptr<Contents>> queue_;
  std::unique_ptr<Contents> inFlight_;
  Data txKey_;
};

// Our SUBSCRIBE: NOTIFYs are answered 200 after the handler saw them; refreshed before expiry.
class ClientSubscription : public RefreshingUsage {
 public:
  ClientSubscription(DialogUsageManager& dum, uint64_t id, const SipMessage& sub)
      : RefreshingUsage(dum, id, sub), event_(sub.header("Event")) {}
  ClientSubscriptionHandle getHandle();
  const Data& getEventType() const { return event_; }

 protected:
  void onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) override;
  void onResponse(const SipMessage& resp, const Data& txKey) override;
  void onTimeout(const Data& txKey) override;

 private:
  void finish(const SipMessage* msg);
  Data event_;
  Data remoteTag_;
};

// A SUBSCRIBE received for an event with a registered handler.
class ServerSubscription : public BaseUsage {
 public:
  ServerSubscription(DialogUsageManager& dum, uint64_t id, const SipMessage& sub, const Data& txKey);
  void accept(int code = 200);
  void reject(int code);
  // Sends a NOTIFY with the body (Subscription-State active).
  void notify(const Contents* body);
  // Sends a final NOTIFY (Subscription-State terminated) and ends the usage.
  void end();
  const Data& getEventType() const { return event_; }
  const SipMessage& getSubscribe() const { return *request_; }
  ServerSubscriptionHandle getHandle();

 protected:
  void onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey) override;
  void onResponse(const SipMessage&, const Data&) override {}
  void onTimeout(const Data&) override {}
  void forceEnd() override { end(); }
  bool ownsServerTx(const Data& k) const override { return !accepted_ && isAlive() && k == txKey_; }
  void failServerTx(const Data& k, int code) override {
    if (ownsServerTx(k)) reject(code);
  }

 private:
  std::unique_ptr<SipMessage> makeNotify(const Data& state);
  void expireIn(int seconds);
  std::unique_ptr<SipMessage> request_;
  Data txKey_;
  Data event_;
  Data localTag_;
  uint32_t cseq_ = 0;
  int expires_ = 0;
  bool accepted_ = false;
  uint64_t timer_ = 0;
};

}  // namespace sip
