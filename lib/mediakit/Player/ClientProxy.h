#pragma once
// What the pull and push proxies share: the option store, the first result reported once, the
// re-tries with a growing pause while fewer than the retry count were made (without end when it is
// negative), the close notice when it gives up, and the figures (status, live seconds, re-tries).
#include "mediakit/Common/MediaClient.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/TimeTicker.h"

#include <atomic>
#include <mutex>

namespace mediakit {

class ClientProxy : public std::enable_shared_from_this<ClientProxy> {
public:
    using ResultCB = std::function<void(const toolkit::SockException &ex)>;

    virtual ~ClientProxy();

    // The option store read when an attempt starts (MediaClient::kRtpType, MediaClient::kTimeoutMS).
    std::string &operator[](const std::string &key) { return _options[key]; }
    // Runs once when the proxy gives up (re-tries used up, or its stream is gone or asked to close).
    void setOnClose(ResultCB cb) { _on_close = std::move(cb); }

    // 0 while live; otherwise the code of the last failure (-1 before the first result).
    int getStatus() const { return _status; }
    // Seconds of being live, the current live period included.
    uint64_t getLiveSecs() const;
    const toolkit::EventPoller::Ptr &getPoller() const { return _poller; }

protected:
    ClientProxy(int retry_count, const toolkit::EventPoller::Ptr &poller);

    // Starts the first attempt with url (any thread); cb gets its result once.
    void startWith(const std::string &url, ResultCB cb);
    // The client of the next attempt, or null with *why.
    virtual MediaClient::Ptr makeClient(std::string *why) = 0;
    // Whether a failed attempt may be tried again at all.
    virtual bool mayRetry() const { return true; }
    // The proxy gave up (before the close notice).
    virtual void onGiveUp() {}
    // Gives up: the close notice with ex (on the poller).
    void giveUp(const toolkit::SockException &ex);
    bool closed() const { return _closed; }
    uint64_t retries() const { return _retries; }

    std::string _url;

private:
    void startAttempt();
    void onResult(const toolkit::SockException &ex);
    void onInterrupted(const toolkit::SockException &ex);
    void retryOrGiveUp(const toolkit::SockException &ex);
    void setLive(bool live);

    int _retry_count;
    toolkit::EventPoller::Ptr _poller;
    MediaClient::Options _options;
    ResultCB _on_result;
    ResultCB _on_close;

    MediaClient::Ptr _client;
    toolkit::DelayTask::Ptr _retry_task;
    bool _first_result = true;
    bool _closed = false;

    std::atomic<int> _status{-1};
    std::atomic<uint64_t> _retries{0};
    mutable std::mutex _live_mtx;
    bool _live = false;
    uint64_t _live_ms_before = 0;  // of the periods that ended
    toolkit::Ticker _live_ticker;
};

}  // namespace mediakit
