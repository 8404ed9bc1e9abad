#pragma once

#include <functional>
#include <utility>

// Runs a stored function when it leaves scope, on every way out.
class ExitGuard {
public:
    explicit ExitGuard(std::function<void()> function) : _function(std::move(function)) {}
    ~ExitGuard() {
        if (_function) {
            _function();
        }
    }

    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;

private:
    std::function<void()> _function;
};
