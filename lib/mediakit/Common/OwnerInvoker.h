#pragma once
// The answer function handed to an event's listeners: it may be called once, from any thread,
// during or after the event; the answer reaches its owner (a session, an RTP process) on the
// owner's poller, and only while the owner lives. A listener that has not answered after a time
// limit gets the fallback answer in its place, and a later answer is dropped.

#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Util/IfAlive.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>

namespace mediakit {

// timeout_ms 0: no time limit.
template <typename... A>
std::function<void(const A &...)> makeOwnerInvoker(const toolkit::EventPoller::Ptr &poller,
                                                   std::weak_ptr<const void> owner, uint64_t timeout_ms,
                                                   std::type_identity_t<std::function<void(const A &...)>> cb,
                                                   std::type_identity_t<std::tuple<A...>> fallback) {
    struct State {
        std::atomic<bool> done{false};
        std::mutex mutex;
        toolkit::DelayTask::Ptr timer;
    };
    auto state = std::make_shared<State>();
    std::function<void(const A &...)> answer = [state, poller, owner, cb](const A &...args) {
        if (state->done.exchange(true)) return;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->timer) state->timer->cancel();
            state->timer.reset();
        }
        poller->async(toolkit::ifAlive(owner, [cb, args...](const auto &) { cb(args...); }));
    };
    if (timeout_ms) {
        auto timer = poller->doDelayTask(timeout_ms, [answer, fallback]() -> uint64_t {
            std::apply(answer, fallback);
            return 0;
        });
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->done) state->timer = std::move(timer);
    }
    return answer;
}

}  // namespace mediakit
