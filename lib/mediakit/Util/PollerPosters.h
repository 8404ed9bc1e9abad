#pragma once
// The ring's posters for readers that live on a poller.
#include <cstdint>
#include <functional>

#include "toolkit/Poller/EventPoller.h"

namespace mediakit {

// Queues a task on the poller, from its own thread too (it runs after the current one).
inline auto postOn(const toolkit::EventPoller::Ptr &poller) {
    return [poller](std::function<void()> task) { poller->async(std::move(task), false); };
}

// Runs a task on the poller after delay_ms.
inline auto laterOn(const toolkit::EventPoller::Ptr &poller) {
    return [poller](std::function<void()> task, uint32_t delay_ms) {
        poller->doDelayTask(delay_ms, [task = std::move(task)]() {
            task();
            return uint64_t{0};
        });
    };
}

} // namespace mediakit
