/*
 * Connects transports, transaction layer and transaction user. Arriving bytes are parsed in
 * onBytes, pass the limits in admit and wait in a queue; processNext hands them one by one to the
 * transaction layer, which calls back into onRequest and its siblings. With a Runner this happens
 * on one SIP thread, reached from others through post or Runner::call. Without one the stack is
 * manual: inject and advance drive it on the caller's thread, the clock moves only in advance, and
 * sent bytes collect in sent_.
 */
#include "sip/SipStack.h"

#include <atomic>
#include <future>
#include <mutex>

#include "sip/Log.h"
#include "sip/Transports.h"

namespace sip {

namespace {
// Begins the To tag of a shed request's 503 (local tags are hex digits otherwise), so that the ACK
// of the 503 is known on arrival and not queued.
constexpr std::string_view kShedTag = "shed";

bool acksShedRequest(const SipMessage& req) {
  if (req.method() != "ACK") return false;
  try {
    return req.to().params().get("tag").starts_with(kShedTag);
  } catch (const ParseException&) {
    // A To that cannot be parsed is not taken for such an ACK, so the message goes on to the
    // queue.
    return false;
  }
}

// A request that starts new work: outside any dialog (a REGISTER always), and not ACK or CANCEL.
bool startsNewWork(const SipMessage& req) {
  const Data& m = req.method();
  if (m == "ACK" || m == "CANCEL") return false;
  if (m == "REGISTER") return true;
  try {
    return req.to().params().get("tag").empty();
  } catch (const ParseException&) {
    // An unreadable To counts as new work, so the request is still subject to the overload check.
    return true;
  }
}
}  // namespace

// Holds what the threaded mode needs. wake and the transports use ioc, so ioc is declared before
// them and destroyed after them.
struct SipStack::Runner {
  explicit Runner(SipStack& s) : stack(s), wake(ioc), epoch(std::chrono::steady_clock::now()) {}

  // Keeps one asio timer set to the earliest deadline in timers_. It has to run after work that
  // may have added or cancelled a timer, or a new earlier deadline would be noticed late.
  void rearm() {
    auto next = stack.timers_.next();
    if (!next) {
      wake.cancel();
      armedAt = -1;
      return;
    }
    if (*next == armedAt) return;
    armedAt = *next;
    // Setting a new expiry cancels the wait still pending; its handler then gets an error code and
    // returns without running timers.
    wake.expires_at(epoch + std::chrono::milliseconds(*next));
    wake.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      // Cleared before the callbacks run. Otherwise a next deadline equal to the one just reached
      // would look armed already and never fire.
      armedAt = -1;
      stack.timers_.runDue(stack.now());
      rearm();
    });
  }

  // Runs fn on the SIP thread and waits for it (or runs it here when not started or on it).
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    std::thread::id sip = threadId.load();
    if (sip == std::thread::id() || std::this_thread::get_id() == sip) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    // Capturing the local task by reference works because fut.get() holds this frame until the
    // task has run. An exception from fn comes back to the caller through the future.
    asio::post(ioc, [&task] { task(); });
    return fut.get();
  }

  // A key is a preference: if it is unknown or belongs to another type, the transport of the
  // wanted type with the lowest key is used. Null means there is none of that type.
  Transport* find(TransportType type, uint32_t key = 0) {
    if (key) {
      auto it = transports.find(key);
      if (it != transports.end() && it->second->type() == type) return it->second.get();
    }
    for (auto& [k, t] : transports)
      if (t->type() == type) return t.get();
    return nullptr;
  }

  SipStack& stack;
  asio::io_context ioc;
  asio::steady_timer wake;
  std::chrono::steady_clock::time_point epoch;
  int64_t armedAt = -1;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // set by the SIP thread while it runs; read by any thread (the thread object itself is not)
  std::atomic<std::thread::id> threadId{};
  std::map<uint32_t, std::unique_ptr<Transport>> transports;
  uint32_t nextKey = 1;
  // Source address for each destination address, filled in by localFor.
  std::map<Data, Data> localByDest;
};

SipStack::SipStack() : tl_(*this, timers_), runner_(std::make_unique<Runner>(*this)) {
  tl_.setUser(this);
  ownerThread_ = std::this_thread::get_id();
}

// Leaves runner_ empty, which is how the other functions recognise manual mode. The mutex guards
// posted_, so post may be called from other threads.
SipStack::SipStack(Manual) : tl_(*this, timers_), postedMutex_(std::make_unique<std::mutex>()) {
  tl_.setUser(this);
  ownerThread_ = std::this_thread::get_id();
}

SipStack::~SipStack() { shutdownAndJoinThreads(); }

uint32_t SipStack::addTransport(TransportType type, int port, IpVersion version, StunSetting, const Data& iface) {
  if (type != UDP && type != TCP) throw TransportException("only UDP and TCP transports are supported");
  if (version != V4 && iface.find(':') == Data::npos && iface != "0.0.0.0")
    throw TransportException("IPv6 transport needs an IPv6 interface");
  if (port < 0 || port > 65535) throw TransportException("bad port " + std::to_string(port));
  Data bindTo = iface.empty() ? Data("0.0.0.0") : iface;
  if (!runner_) {
    static uint32_t manualKey = 0;
    // Nothing is opened in manual mode, but the caller still gets a key that is not 0, as 0 stands
    // for no particular transport.
    return ++manualKey;
  }
  return runner_->call([&]() -> uint32_t {
    uint32_t key = runner_->nextKey++;
    if (type == UDP) {
      auto t = std::make_unique<UdpTransport>(*this, runner_->ioc, key, bindTo, port);
      // Started before it is stored, so a transport whose start throws is not left in the map.
      t->start();
      runner_->transports[key] = std::move(t);
    } else {
      auto t = std::make_unique<TcpTransport>(*this, runner_->ioc, key, bindTo, port);
      t->start();
      runner_->transports[key] = std::move(t);
    }
    SIP_LOG(Log::Info, "transport " << key << " " << toString(type) << " on " << bindTo << ":" << port);
    return key;
  });
}

void SipStack::removeTransport(uint32_t key) {
  if (!runner_) return;
  runner_->call([&] {
    auto it = runner_->transports.find(key);
    if (it == runner_->transports.end()) return;
    it->second->close();
    // destroyed later so handlers still queued for it find it alive
    auto owned = std::shared_ptr<Transport>(std::move(it->second));
    runner_->transports.erase(it);
    asio::post(runner_->ioc, [owned] {});
  });
}

int SipStack::getTransportPort(uint32_t key) {
  if (!runner_) return 0;
  return runner_->call([&] {
    auto it = runner_->transports.find(key);
    return it == runner_->transports.end() ? 0 : it->second->port();
  });
}

void SipStack::run() {
  if (!runner_ || runner_->thread.joinable()) return;
  // Keeps ioc.run() from returning while there is nothing to do.
  runner_->work.emplace(runner_->ioc.get_executor());
  std::promise<void> started;
  auto ready = started.get_future();
  runner_->thread = std::thread([this, &started] {
    runner_->threadId = std::this_thread::get_id();
    started.set_value();
    runner_->ioc.run();
  });
  // Waits until threadId is set. Without this, a call made right after run would find no SIP
  // thread and execute on the caller's thread beside it.
  ready.wait();
}

// Must not be called on the SIP thread, which cannot join itself. It can be called again, since
// later calls find no thread to join and no transports.
void SipStack::shutdownAndJoinThreads() {
  if (!runner_) return;
  if (runner_->thread.joinable()) {
    // The sockets and the timer are in use by the running SIP thread, so they are closed there
    // before the loop is stopped.
    runner_->call([this] {
      for (auto& [k, t] : runner_->transports) t->close();
      runner_->wake.cancel();
    });
    runner_->work.reset();
    // Handlers still queued are not run after this, so posted work can be lost at shutdown.
    runner_->ioc.stop();
    runner_->thread.join();
    runner_->threadId = std::thread::id();
  }
  // Also reached when run was never called. No SIP thread is left by now, so the calling thread
  // may touch the transports.
  for (auto& [k, t] : runner_->transports) t->close();
  runner_->transports.clear();
}

void SipStack::post(std::function<void()> fn) {
  if (!runner_) {
    // In manual mode the work waits until runPosted.
    std::lock_guard lock(*postedMutex_);
    posted_.push_back(std::move(fn));
    return;
  }
  asio::post(runner_->ioc, [this, fn = std::move(fn)] {
    // An exception that left the handler would leave ioc.run() too and end the SIP thread.
    try {
      fn();
    } catch (const std::exception& e) {
      SIP_LOG(Log::Err, "posted work failed: " << e.what());
    }
    runner_->rearm();
  });
}

bool SipStack::isSipThread() const {
  if (!runner_) return std::this_thread::get_id() == ownerThread_;
  std::thread::id sip = runner_->threadId.load();
  // Before run and after shutdown, the thread that built the stack counts as the SIP thread.
  return std::this_thread::get_id() == (sip == std::thread::id() ? ownerThread_ : sip);
}

void SipStack::setTransactionUser(TransactionUser* tu) { tu_ = tu; }

void SipStack::setCongestionManager(GeneralCongestionManager* manager) {
  auto apply = [this, manager] {
    congestion_ = manager;
    // The pending check was started for the previous manager. With the id back at 0, the next
    // rejection can arm a new one.
    timers_.cancel(congestionTimer_);
    congestionTimer_ = 0;
  };
  if (runner_) runner_->call(apply);
  else apply();
}

// Milliseconds since the Runner was built, or the hand-set time; timers_ uses the same scale.
int64_t SipStack::now() {
  if (!runner_) return manualNow_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - runner_->epoch)
      .count();
}

int64_t SipStack::nowUs() {
  if (!runner_) return manualNow_ * 1000;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - runner_->epoch)
      .count();
}

Tuple SipStack::localFor(const Tuple& dest) {
  if (!runner_) {
    Tuple t = manualLocal_;
    t.type = dest.type;
    return t;
  }
  Tuple t;
  t.type = dest.type;
  Transport* tr = runner_->find(dest.type, dest.transportKey);
  if (!tr) tr = runner_->find(dest.type == UDP ? TCP : UDP);
  if (tr) {
    t.port = tr->port();
    t.transportKey = tr->key();
    t.address = tr->address();
  }
  // A wildcard bind address means nothing to the peer, so a concrete one is looked up for this
  // destination.
  if (t.address.empty() || t.address == "0.0.0.0") {
    auto& cached = runner_->localByDest[dest.address];
    if (cached.empty()) {
      // the source address the kernel picks for this destination
      boost::system::error_code ec;
      asio::ip::udp::socket probe(runner_->ioc);
      auto addr = asio::ip::make_address(dest.address, ec);
      if (!ec) probe.open(asio::ip::udp::v4(), ec);
      // Connecting a UDP socket sends no packet; it only makes the kernel choose a route and with
      // it the local address. On failure the loopback address is used.
      if (!ec) probe.connect(asio::ip::udp::endpoint(addr, uint16_t(dest.port ? dest.port : 5060)), ec);
      cached = ec ? Data("127.0.0.1") : probe.local_endpoint(ec).address().to_string();
    }
    t.address = cached;
  }
  return t;
}

std::optional<Tuple> SipStack::resolve(const Uri& target) {
  Tuple t;
  auto transport = target.params().get("transport");
  // Anything but "tcp", including no transport parameter, means UDP; a missing port means 5060.
  t.type = isEqualNoCase(transport, "tcp") ? TCP : UDP;
  t.port = target.port() ? target.port() : 5060;
  Data host = target.host();
  // IPv6 literals are bracketed in a URI but not for make_address: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    t.address = addr.to_string();
    return t;
  }
  // Host names need the Runner's resolver, so manual mode resolves numeric addresses only.
  if (!runner_) return std::nullopt;
  asio::ip::udp::resolver resolver(runner_->ioc);
  // This lookup is synchronous and holds up the calling thread until it ends. It asks for IPv4,
  // and the first result is taken.
  auto results = resolver.resolve(asio::ip::udp::v4(), host, "", ec);
  if (ec || results.empty()) return std::nullopt;
  t.address = results.begin()->endpoint().address().to_string();
  return t;
}

void SipStack::send(const SipMessage& msg, const Tuple& dest, const Data& txKey) {
  Data bytes = msg.encode();
  SIP_LOG(Log::Stack, "send to " << dest.toString() << "\n" << bytes);
  if (!runner_) {
    sent_.push_back({std::move(bytes), dest});
    return;
  }
  Transport* tr = nullptr;
  // A message for an existing connection has to leave through the transport that owns it. If none
  // does, the choice falls back to type and key.
  if (dest.type == TCP && dest.connectionId) {
    for (auto& [k, t] : runner_->transports)
      if (t->type() == TCP && static_cast<TcpTransport*>(t.get())->owns(dest.connectionId)) tr = t.get();
  }
  if (!tr) tr = runner_->find(dest.type, dest.transportKey);
  if (!tr) {
    SIP_LOG(Log::Warning, "no " << toString(dest.type) << " transport for " << dest.toString());
    // Reported through post, so the transaction layer hears of the failure after send has returned
    // and not in the middle of it. An empty key has no transaction to tell.
    if (!txKey.empty()) post([this, txKey] { tl_.transportFailure(txKey); });
    return;
  }
  tr->send(std::move(bytes), dest, txKey);
}

// On a stream, consumed tells the reader how to go on: 0 means wait for more bytes, SIZE_MAX means
// the stream cannot be continued, and another value is the number of bytes to drop before the next
// message.
void SipStack::onBytes(std::string_view bytes, const Tuple& from, bool stream, size_t* consumed) {
  auto r = stream ? parser_.parseStream(bytes) : parser_.parseDatagram(bytes);
  if (consumed) *consumed = r.consumed;
  if (r.status == MessageParser::Status::Incomplete) return;
  if (r.status == MessageParser::Status::Malformed) {
    SIP_LOG(Log::Warning, "malformed message from " << from.toString() << ": " << r.error);
    if (r.badRequest) {
      r.badRequest->source() = from;
      tl_.sendStateless(*r.badRequest);
    }
    // on a stream the framing is lost unless the whole message was read
    if (consumed && (r.consumed == 0 || !r.badRequest)) *consumed = SIZE_MAX;
  } else {
    size_t size = r.consumed ? r.consumed : bytes.size();
    SIP_LOG(Log::Stack, "received from " << from.toString() << "\n" << bytes.substr(0, size));
    r.message->source() = from;
    try {
      // One message that fails here is logged and dropped, and reading goes on.
      admit(std::move(r.message), size);
    } catch (const std::exception& e) {
      SIP_LOG(Log::Err, "message from " << from.toString() << " dropped: " << e.what());
    }
  }
  if (runner_) runner_->rearm();
}

// The order of the checks matters. The byte limit holds for every message; ACKs of shed requests
// are then dropped, and the congestion manager is asked only about new requests, so traffic inside
// dialogs is not turned away by it.
void SipStack::admit(std::unique_ptr<SipMessage> msg, size_t bytes) {
  if (queuedBytes_ + bytes > kMaxQueuedBytes) {
    // queueFull_ limits the warning to one per full spell; the next message that fits resets it.
    if (!queueFull_) SIP_LOG(Log::Warning, "message queue full (" << queue_.size() << " messages): dropping arrivals");
    queueFull_ = true;
    return;
  }
  queueFull_ = false;
  if (msg->isRequest() && acksShedRequest(*msg)) return;
  Data newKey;
  if (msg->isRequest() && startsNewWork(*msg)) {
    newKey = TransactionLayer::serverKeyOf(*msg);
    // A repeat of a request that is queued or in progress is let through. Answering it with 503
    // would contradict the first copy, which is still going to be handled.
    bool running = tl_.exists(newKey) || queuedNew_.count(newKey);
    if (!running && congestion_ &&
        congestion_->getRejectionBehavior(queue_.size()) == GeneralCongestionManager::REJECTING_NEW_WORK) {
      rejectNewRequest(*msg);
      return;
    }
    // A count and not a flag, because repeats share a key. With two copies queued, the key stays
    // known until both have been taken out.
    ++queuedNew_[newKey];
  }
  queuedBytes_ += bytes;
  queue_.push_back(Queued{std::move(msg), bytes, std::move(newKey)});
  scheduleDrain();
}

void SipStack::rejectNewRequest(SipMessage& req) {
  size_t waiting = queue_.size();
  congestion_->onRejected(waiting, nowUs());
  // Must come before makeResponse, which copies the headers as they are at that moment.
  TransactionLayer::markReceived(req);
  // The prefix lets acksShedRequest recognise the ACK by its To tag, so no state is kept for a
  // rejected request.
  auto resp = SipMessage::makeResponse(req, 503, "", Data(kShedTag) + TransactionLayer::newTag());
  resp->setHeader("Retry-After", std::to_string(congestion_->getRetryAfter(waiting)));
  tl_.sendStateless(*resp);
  armCongestionCheck();
}

void SipStack::armCongestionCheck() {
  // An id other than 0 means a check is pending, so a burst of rejections shares one timer.
  if (congestionTimer_) return;
  congestionTimer_ = timers_.add(now() + GeneralCongestionManager::kQuietUs / 1000, [this] {
    congestionTimer_ = 0;
    // Repeats for as long as poll returns true, then stops until the next rejection.
    if (congestion_ && congestion_->poll(queue_.size(), nowUs())) armCongestionCheck();
  });
}

// The queue must not be empty; both callers check this first.
void SipStack::processNext() {
  Queued item = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= item.bytes;
  if (!item.newKey.empty()) {
    auto it = queuedNew_.find(item.newKey);
    // Removed at zero, because admit takes the mere presence of a key as a sign that a copy is
    // waiting.
    if (--it->second == 0) queuedNew_.erase(it);
  }
  GeneralCongestionManager* measuring = congestion_;
  if (measuring) measuring->onDequeued(nowUs(), !queue_.empty());
  // Copied now, since the message is moved away before the error log needs its source.
  Tuple from = item.msg->source();
  try {
    tl_.receive(std::move(item.msg));
  } catch (const std::exception& e) {
    SIP_LOG(Log::Err, "message from " << from.toString() << " dropped: " << e.what());
  }
  // Handling the message may have replaced the manager. The new one saw no onDequeued for it, so
  // it must not get the matching onProcessed.
  if (measuring && measuring == congestion_) measuring->onProcessed(nowUs());
}

void SipStack::scheduleDrain() {
  // At most one drain is pending. In manual mode runPosted empties the queue instead.
  if (!runner_ || drainScheduled_) return;
  drainScheduled_ = true;
  // one message per turn, so timers, posted work and the sockets are served in between
  asio::post(runner_->ioc, [this] {
    // Cleared first, so the next turn can be scheduled from here or from within processNext.
    drainScheduled_ = false;
    if (!queue_.empty()) processNext();
    if (!queue_.empty()) scheduleDrain();
    runner_->rearm();
  });
}

void SipStack::onConnectionClosed(const Tuple& flow) {
  if (tu_) tu_->onConnectionTerminated(flow);
}

void SipStack::inject(std::string_view bytes, const Tuple& from) {
  receive(bytes, from);
  runPosted();
}

void SipStack::receive(std::string_view bytes, const Tuple& from) {
  if (from.type == TCP) {
    Data buf(bytes);
    // One buffer may hold several messages. What remains of an incomplete one is dropped with buf,
    // so a TCP message has to be passed whole.
    while (!buf.empty()) {
      size_t consumed = 0;
      onBytes(buf, from, true, &consumed);
      if (consumed == 0 || consumed == SIZE_MAX) break;
      buf.erase(0, consumed);
    }
  } else {
    onBytes(bytes, from, false);
  }
}

// Takes one message and then the posted work per round, much as the SIP thread alternates, until a
// round finds neither.
void SipStack::runPosted() {
  for (;;) {
    bool queued = !queue_.empty();
    if (queued) processNext();
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(*postedMutex_);
      // Taken out under the lock but run without it, so the work may call post itself; what it
      // adds runs in the next round.
      work.swap(posted_);
    }
    if (work.empty() && !queued) return;
    for (auto& fn : work) fn();
  }
}

void SipStack::advance(int64_t ms) {
  runPosted();
  int64_t target = manualNow_ + ms;
  // step through every deadline so timers see their own time
  while (auto next = timers_.next()) {
    if (*next > target) break;
    // An overdue timer must not turn the clock back. From 0 with timers at 500 and 1000,
    // advance(800) runs the first at 500, ends at 800 and leaves the second.
    manualNow_ = std::max(manualNow_, *next);
    timers_.runDue(manualNow_);
    runPosted();
  }
  manualNow_ = target;
  runPosted();
}

std::vector<SipStack::Sent> SipStack::takeSent() {
  std::vector<Sent> out;
  out.swap(sent_);
  return out;
}


void SipStack::onRequest(std::unique_ptr<SipMessage> req, const Data& txKey) {
  if (!tu_ || !tu_->isForMe(*req)) {
    // Nobody takes the request, so it is answered with 503 through its transaction. With an empty
    // key there is no transaction to answer, and it is dropped.
    if (!txKey.empty()) tl_.sendResponse(txKey, *SipMessage::makeResponse(*req, 503, "", TransactionLayer::newTag()));
    return;
  }
  tu_->onRequest(std::move(req), txKey);
}

void SipStack::onResponse(std::unique_ptr<SipMessage> resp, const Data& txKey) {
  if (tu_) tu_->onResponse(std::move(resp), txKey);
}

void SipStack::onClientTimeout(const Data& txKey) {
  if (tu_) tu_->onClientTimeout(txKey);
}

void SipStack::onCancel(const Data& inviteKey, const SipMessage& cancel) {
  if (tu_) tu_->onCancel(inviteKey, cancel);
}

}  // namespace sip
