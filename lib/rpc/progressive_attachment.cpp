/*
 * Passes a reply body from writer threads to the connection through a bounded queue guarded by one
 * mutex. Writers queue pieces and wake the connection, which takes them and later reports the
 * bytes as written, making room for waiting writers. finish() lets the queue drain, abort() drops
 * it, and stop() ends both sides and runs the callbacks. ProgressiveAttachment forwards to the
 * sink, turns error codes into -1 with errno, and finishes the sink when destroyed.
 */
#include "rpc/progressive_attachment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "rpc/errors.h"
#include "rpc/progressive_sink.h"

namespace rpc {

// Under mu_: why a piece of `n` bytes is refused now, or 0.
int ProgressiveSink::refusal(size_t n) const {
    // The lasting refusal is tested before the passing one, so a writer does not retry in vain.
    // fits() takes a piece of any size when nothing is queued: 5 MiB passes then, but is refused
    // while one byte is still unsent.
    if (stopped_ || ended_) return ECONNRESET;
    return fits(n) ? 0 : EOVERCROWDED;
}

// Under mu_. wake_ is called under mu_: once stop() has returned, nothing posts to the connection any more.
void ProgressiveSink::enqueue(BodyPiece piece) {
    queued_bytes_ += piece.size();
    queue_.push_back(std::move(piece));
    if (wake_) wake_();
}

int ProgressiveSink::write(const void* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (int rc = refusal(n); rc != 0 || n == 0) return rc;
    BodyPiece piece;
    piece.bytes.assign(static_cast<const char*>(data), n);
    enqueue(std::move(piece));
    return 0;
}

int ProgressiveSink::write_file(int fd, int64_t offset, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (int rc = refusal(n); rc != 0 || n == 0) return rc;
    // The duplicate lets the caller close fd as soon as this returns. It shares fd's file
    // position, so the piece carries its own offset.
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    BodyPiece piece;
    piece.file = std::shared_ptr<const int>(new int(own), [](const int* p) {
        close(*p);
        delete p;
    });
    piece.offset = offset;
    piece.length = n;
    enqueue(std::move(piece));
    return 0;
}

void ProgressiveSink::wait_for_room(size_t n, int64_t timeout_us) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait_for(lock, std::chrono::microseconds(timeout_us),
                   [&] { return stopped_ || ended_ || aborted_ || fits(n); });
}

bool ProgressiveSink::wait_for_sent(int64_t timeout_us) {
    std::unique_lock<std::mutex> lock(mu_);
    // An abort alone does not end this wait, as the connection may still hold pieces it has taken.
    return room_.wait_for(lock, std::chrono::microseconds(timeout_us), [&] { return stopped_ || queued_bytes_ == 0; });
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
    // Called without the lock, as fn may use the sink again and mu_ is not recursive.
    fn();
}

void ProgressiveSink::attach(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    wake_ = std::move(wake);
    // Covers pieces queued, or a finish() made, before there was a wake_ to call.
    wake_();
}

void ProgressiveSink::take(std::vector<BodyPiece>* out, bool* ended) {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken pieces stay counted in queued_bytes_ until written(), so slow sending holds writers
    // back. ended_ is read under the same lock, so no piece can follow once it is reported true.
    while (!queue_.empty()) {
        out->push_back(std::move(queue_.front()));
        queue_.pop_front();
    }
    *ended = ended_;
}

void ProgressiveSink::written(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    // Clamped, since an unsigned 100 - 120 would wrap to a huge count.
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

int ProgressiveAttachment::WriteFile(int fd, int64_t offset, size_t n) {
    int rc = sink_->write_file(fd, offset, n);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

void ProgressiveAttachment::WaitForRoom(size_t n, int64_t timeout_us) { sink_->wait_for_room(n, timeout_us); }

bool ProgressiveAttachment::WaitForSent(int64_t timeout_us) { return sink_->wait_for_sent(timeout_us); }

void ProgressiveAttachment::NotifyOnStopped(google::protobuf::Closure* done) {
    // done is captured as a bare pointer and must stay alive until it runs.
    sink_->notify_on_stopped([done] { done->Run(); });
}

void ProgressiveAttachment::NotifyOnStopped(std::function<void()> fn) { sink_->notify_on_stopped(std::move(fn)); }

}  // namespace rpc
