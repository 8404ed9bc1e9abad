#pragma once
// Handle<T>: a weak reference to a dialog usage with its 64-bit id. Safe to copy and test from any
// thread; operator-> keeps the usage alive for the call and throws when it is gone. Usage
// operations called off the SIP thread are posted to it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "sip/Data.h"

namespace sip {

class DialogUsageManager;
class SipMessage;

// Base of every dialog usage.
class BaseUsage : public std::enable_shared_from_this<BaseUsage> {
 public:
  BaseUsage(DialogUsageManager& dum, uint64_t id) : dum_(dum), id_(id) {}
  virtual ~BaseUsage() = default;
  uint64_t getId() const { return id_; }
  bool isAlive() const { return alive_.load(std::memory_order_acquire); }
  DialogUsageManager& getDum() { return dum_; }

 protected:
  friend class DialogUsageManager;
  // Routing from the dialog layer (SIP thread).
  virtual void onDialogRequest(std::unique_ptr<SipMessage> req, const Data& txKey);
  virtual void onAck(const SipMessage&) {}
  virtual void onResponse(const SipMessage& resp, const Data& txKey) = 0;
  virtual void onTimeout(const Data& txKey) = 0;
  virtual void onCancel(const SipMessage&) {}
  // The request of txKey was sent again (with credentials) as newKey.
  virtual void onResent(const Data& txKey, const Data& newKey, const SipMessage& req) { (void)txKey, (void)newKey, (void)req; }
  // Whether the usage will answer the server transaction txKey itself.
  virtual bool ownsServerTx(const Data& txKey) const { return (void)txKey, false; }
  // Answers the server transaction txKey it owns with code (after a handler failed).
  virtual void failServerTx(const Data& txKey, int code) { (void)txKey, (void)code; }
  // Ends the usage for a shutdown.
  virtual void forceEnd() = 0;
  // Runs fn on the SIP thread: at once when already there, else posted (the usage kept alive).
  bool onSipThread(std::function<void()> fn);
  DialogUsageManager& dum_;
  uint64_t id_;
  std::atomic<bool> alive_{true};
};

template <class T>
class Handle {
 public:
  Handle() = default;
  explicit Handle(const std::shared_ptr<T>& p) : p_(p), id_(p ? p->getId() : 0) {}
  template <class U>
  Handle(const Handle<U>& other) : p_(std::static_pointer_cast<T>(other.lock())), id_(other.getId()) {
    if (p_.expired()) p_.reset();
  }

  bool isValid() const {
    auto s = p_.lock();
    return s && s->isAlive();
  }
  uint64_t getId() const { return id_; }
  std::shared_ptr<T> lock() const { return p_.lock(); }
  std::shared_ptr<T> operator->() const {
    auto s = p_.lock();
    if (!s || !s->isAlive()) throw BaseException("stale handle " + std::to_string(id_));
    return s;
  }
  T* get() const { return p_.lock().get(); }
  bool operator==(const Handle& o) const { return id_ == o.id_; }
  bool operator<(const Handle& o) const { return id_ < o.id_; }

 private:
  std::weak_ptr<T> p_;
  uint64_t id_ = 0;
};

class InviteSession;
class ServerInviteSession;
class ClientInviteSession;
class ServerRegistration;
class ClientRegistration;
class ServerPagerMessage;
class ClientPagerMessage;
class ServerSubscription;
class ClientSubscription;
using InviteSessionHandle = Handle<InviteSession>;
using ServerInviteSessionHandle = Handle<ServerInviteSession>;
using ClientInviteSessionHandle = Handle<ClientInviteSession>;
using ServerRegistrationHandle = Handle<ServerRegistration>;
using ClientRegistrationHandle = Handle<ClientRegistration>;
using ServerPagerMessageHandle = Handle<ServerPagerMessage>;
using ClientPagerMessageHandle = Handle<ClientPagerMessage>;
using ServerSubscriptionHandle = Handle<ServerSubscription>;
using ClientSubscriptionHandle = Handle<ClientSubscription>;

}  // namespace sip
