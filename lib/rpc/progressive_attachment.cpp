#include "rpc/progressive_attachment.h"

#include <cerrno>
#include <chrono>

#include "rpc/errors.h"
#include "rpc/progressive_sink.h"

namespace rpc {

// wake_ is called under mu_: once stop() has returned, nothing posts to the connection any more.
int ProgressiveSink::write(const void* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || ended_) return ECONNRESET;
    if (!fits(n)) return EOVERCROWDED;
    if (n == 0) return 0;
    queue_.emplace_back(static_cast<const char*>(data), n);
    queued_bytes_ += n;
    if (wake_) wake_();
    return 0;
}

void ProgressiveSink::wait_for_room(size_t n, int64_t timeout_us) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait_for(lock, std::chrono::microseconds(timeout_us),
                   [&] { return stopped_ || ended_ || aborted_ || fits(n); });
}

void ProgressiveSink::finish() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    room_.notify_all();
    if (wake_) wake_();
}

void ProgressiveSink::abort() {
    std::lock_guard<std::mutex> lock(mu_);
    aborted_ = true;
    queue_.clear();
    room_.notify_all();
    if (wake_) wake_();
}

bool ProgressiveSink::aborted() {
    std::lock_guard<std::mutex> lock(mu_);
    return aborted_;
}

void ProgressiveSink::notify_on_stopped(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopped_) {
            on_stopped_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void ProgressiveSink::attach(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    wake_ = std::move(wake);
    wake_();
}

void ProgressiveSink::take(std::vector<std::string>* out, bool* ended) {
    std::lock_guard<std::mutex> lock(mu_);
    while (!queue_.empty()) {
        out->push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    *ended = ended_;
}

void ProgressiveSink::written(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_bytes_ = n > queued_bytes_ ? 0 : queued_bytes_ - n;
    room_.notify_all();
}

void ProgressiveSink::stop() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        wake_ = nullptr;
        queue_.clear();
        callbacks.swap(on_stopped_);
        room_.notify_all();
    }
    for (auto& fn : callbacks) fn();
}

ProgressiveAttachment::ProgressiveAttachment(std::shared_ptr<ProgressiveSink> sink) : sink_(std::move(sink)) {}

ProgressiveAttachment::~ProgressiveAttachment() { sink_->finish(); }

uint64_t ProgressiveAttachment::SentBytes() const { return sink_->moved_bytes(); }

void ProgressiveAttachment::Abort() { sink_->abort(); }

int ProgressiveAttachment::Write(const void* data, size_t n) {
    int rc = sink_->write(data, n);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

void ProgressiveAttachment::WaitForRoom(size_t n, int64_t timeout_us) { sink_->wait_for_room(n, timeout_us); }

void ProgressiveAttachment::NotifyOnStopped(google::protobuf::Closure* done) {
    sink_->notify_on_stopped([done] { done->Run(); });
}

void ProgressiveAttachment::NotifyOnStopped(std::function<void()> fn) { sink_->notify_on_stopped(std::move(fn)); }

}  // namespace rpc
