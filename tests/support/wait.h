#pragma once
// Waiting for what another thread or process makes true.
#include <chrono>
#include <thread>

namespace test_support {

// Polls done() every step_ms until it holds or timeout_ms have passed; its last answer.
template <typename Condition>
bool wait_until(Condition&& done, int timeout_ms, int step_ms = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return done();
}

}  // namespace test_support
