#pragma once

#include <google/protobuf/stubs/callback.h>

namespace rpc {

// Runs the held closure when the guard leaves scope, unless released.
class ClosureGuard {
public:
    ClosureGuard() = default;
    explicit ClosureGuard(google::protobuf::Closure* done) : done_(done) {}
    ~ClosureGuard() {
        if (done_) done_->Run();
    }
    ClosureGuard(const ClosureGuard&) = delete;
    ClosureGuard& operator=(const ClosureGuard&) = delete;

    // Gives up the closure without running it.
    google::protobuf::Closure* release() {
        google::protobuf::Closure* d = done_;
        done_ = nullptr;
        return d;
    }
    // Runs the current closure (if any) and holds `done` instead.
    void reset(google::protobuf::Closure* done) {
        if (done_ && done_ != done) done_->Run();
        done_ = done;
    }
    bool empty() const { return done_ == nullptr; }
    void swap(ClosureGuard& other) {
        google::protobuf::Closure* d = done_;
        done_ = other.done_;
        other.done_ = d;
    }

private:
    google::protobuf::Closure* done_ = nullptr;
};

}  // namespace rpc
