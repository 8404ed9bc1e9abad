/*
 * Keeps one client connection going through a chain of attempts. startWith moves to the poller and
 * calls startAttempt; the client's answer arrives in onResult and a later break in onInterrupted,
 * and failures after the first result go through retryOrGiveUp to either a delayed startAttempt or
 * giveUp. The attempt state has no lock and relies on running on the poller, while the figures
 * read from outside are atomics or sit under _live_mtx. Posted tasks and client callbacks hold the
 * proxy weakly, so they don't keep it alive.
 */
#include "mediakit/Player/ClientProxy.h"

#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

namespace {
// Pause before re-try n (1, 2, ...).
uint64_t retryDelayMs(uint64_t n) { return std::min<uint64_t>(1000 * n, 10000); }
}  // namespace

ClientProxy::ClientProxy(int retry_count, const EventPoller::Ptr &poller)
    : _retry_count(retry_count), _poller(poller ? poller : EventPollerPool::Instance().getPoller()) {}

ClientProxy::~ClientProxy() {
    if (_retry_task) _retry_task->cancel();
    if (_client) _client->teardown();
}

void ClientProxy::startWith(const std::string &url, ResultCB cb) {
    // shared_from_this needs a shared_ptr that already owns the proxy, so this can't be called
    // from a constructor.
    std::weak_ptr<ClientProxy> weak = shared_from_this();
    _poller->async([weak, url, cb = std::move(cb)]() mutable {
        auto self = weak.lock();
        // Once the first result has been reported, another start is ignored and its cb is dropped
        // without being called.
        if (!self || self->_closed || !self->_first_result) return;
        self->_url = url;
        self->_on_result = std::move(cb);
        self->startAttempt();
    });
}

void ClientProxy::startAttempt() {
    _retry_task = nullptr;
    std::string why;
    auto client = makeClient(&why);
    if (!client) {
        // nothing to attempt with: a first attempt fails, a re-try gives up
        if (_first_result) {
            onResult(SockException(Err_other, why));
        } else {
            giveUp(SockException(Err_other, why));
        }
        return;
    }
    // _client must be set before start, because the callbacks below compare against it and would
    // drop a result that came in during start.
    _client = client;
    client->setOptions(_options);
    std::weak_ptr<ClientProxy> weak = shared_from_this();
    std::weak_ptr<MediaClient> weak_client = client;
    // callbacks of a client that was replaced meanwhile are dropped
    client->setOnResult([weak, weak_client](const SockException &ex) {
        // The null test matters: with _client empty and the old client destroyed, both sides of
        // the comparison would be null and so equal.
        auto self = weak.lock();
        if (self && self->_client && self->_client == weak_client.lock()) self->onResult(ex);
    });
    client->setOnShutdown([weak, weak_client](const SockException &ex) {
        auto self = weak.lock();
        if (self && self->_client && self->_client == weak_client.lock()) self->onInterrupted(ex);
    });
    client->start(_url);
}

void ClientProxy::onResult(const SockException &ex) {
    // the callbacks may drop the last outside reference to the proxy
    auto self = shared_from_this();
    if (!ex) {
        InfoL << "live with " << _url;
        _status = 0;
        setLive(true);
    } else {
        WarnL << "attempt with " << _url << " failed: " << ex.what();
        // 0 means live, so a failure that carries code 0 is stored as -1.
        _status = ex.getErrCode() ? int(ex.getErrCode()) : -1;
    }
    if (_first_result) {
        _first_result = false;
        if (ex) {
            // a first attempt that failed is not re-tried: its owner learns the failure
            _closed = true;
            _client = nullptr;
        }
        auto cb = std::move(_on_result);
        _on_result = nullptr;
        if (cb) cb(ex);
        return;
    }
    if (ex) retryOrGiveUp(ex);
}

void ClientProxy::onInterrupted(const SockException &ex) {
    auto self = shared_from_this();
    WarnL << "session with " << _url << " interrupted: " << ex.what();
    _status = ex.getErrCode() ? int(ex.getErrCode()) : -1;
    setLive(false);
    retryOrGiveUp(ex);
}

void ClientProxy::retryOrGiveUp(const SockException &ex) {
    _client = nullptr;
    if (_closed) return;
    // With a retry count of 3, the pauses are 1, 2 and 3 seconds and the next failure finds
    // _retries at 3 and gives up. A success doesn't set _retries back, so the count covers the
    // proxy's whole life.
    if (!mayRetry() || (_retry_count >= 0 && _retries >= uint64_t(_retry_count))) {
        giveUp(ex);
        return;
    }
    auto n = ++_retries;
    std::weak_ptr<ClientProxy> weak = shared_from_this();
    _retry_task = _poller->doDelayTask(retryDelayMs(n), [weak]() -> uint64_t {
        auto self = weak.lock();
        if (self && !self->_closed) self->startAttempt();
        // Returning 0 tells the poller not to repeat the task.
        return 0;
    });
}

void ClientProxy::giveUp(const SockException &ex) {
    auto self = shared_from_this();
    // A repeated call ends here, since the first one set _closed and emptied _on_close.
    if (_closed && !_on_close) return;
    _closed = true;
    setLive(false);
    if (_retry_task) _retry_task->cancel();
    if (_client) _client->teardown();
    _client = nullptr;
    onGiveUp();
    auto cb = std::move(_on_close);
    _on_close = nullptr;
    if (cb) cb(ex);
}

void ClientProxy::setLive(bool live) {
    std::lock_guard<std::mutex> lck(_live_mtx);
    // An unchanged state must not restart the ticker, or the time of the running period would be
    // lost.
    if (live == _live) return;
    if (_live) _live_ms_before += _live_ticker.elapsedTime();
    _live = live;
    _live_ticker.resetTime();
}

uint64_t ClientProxy::getLiveSecs() const {
    std::lock_guard<std::mutex> lck(_live_mtx);
    // Milliseconds are added up before dividing, so two periods of 600 ms count as 1 second rather
    // than 0.
    return (_live_ms_before + (_live ? _live_ticker.elapsedTime() : 0)) / 1000;
}

}  // namespace mediakit
