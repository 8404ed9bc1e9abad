#pragma once
// The answer function a server hands to an event's listeners: it may be called once, from any
// thread, during or after the event; the answer reaches the session on its poller. A listener that
// has not answered after a time limit gets the fallback answer in its place, and a later answer is
// dropped.
#include "toolkit/Network/Session.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>

namespace mediakit {

template <typename... A>
std::function<void(const A &...)> makeSessionInvoker(const std::shared_ptr<toolkit::Session> &session,
                                                     uint64_t timeout_ms,
                                                     std::type_identity_t<std::function<void(const A &...)>> cb,
                                                     std::type_identity_t<std::tuple<A...>> fallback) {
    struct State {
        std::atomic<bool> done{false};
        std::mutex mutex;
        toolkit::DelayTask::Ptr timer;
    };
    auto state = std::make_shared<State>();
    auto poller = session->getPoller();
    std::weak_ptr<toolkit::Session> weak = session;
    std::function<void(const A &...)> answer = [state, poller, weak, cb](const A &...args) {
        if (state->done.exchange(true)) return;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->timer) state->timer->cancel();
            state->timer.reset();
        }
        poller->async([weak, cb, args...]() {
            if (weak.lock()) cb(args...);
        });
    };
    if (timeout_ms) {
        std::weak_ptr<State> weak_state = state;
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
