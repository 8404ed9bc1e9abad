#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rpc {

// A piece of a body: bytes, or a range of a file that the connection sends straight from the file.
struct BodyPiece {
    std::string bytes;
    std::shared_ptr<const int> file;  // the range's own descriptor, closed with the last copy
    int64_t offset = 0;
    size_t length = 0;  // of the range

    size_t size() const { return file ? length : bytes.size(); }
};

// Shared state between a ProgressiveAttachment (writers on any thread) and the connection that
// sends the chunks. Bounded: writes beyond the queue limit are refused as overcrowded.
class ProgressiveSink {
public:
    static constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

    // Writer side.
    int write(const void* data, size_t n);             // 0, or an errno
    int write_file(int fd, int64_t offset, size_t n);  // 0, or an errno
    void finish();                                     // no more data: the final chunk follows the queue
    void abort();                                      // the body is broken: the connection closes without it
    void notify_on_stopped(std::function<void()> fn);
    // Waits until a write of `n` bytes would be taken or refused for good, at most `timeout_us`.
    void wait_for_room(size_t n, int64_t timeout_us);
    // Waits until all written has left or the transfer is over, at most `timeout_us`; true when so.
    bool wait_for_sent(int64_t timeout_us);

    // A body of this many bytes, sent as it is (no chunks); before the connection attaches.
    void set_length(int64_t n) { length_ = n; }
    int64_t length() const { return length_; }

    // Connection side. `wake` is called (on the writer's thread, under the sink's lock, so it must
    // only post) whenever there is new work.
    void attach(std::function<void()> wake);
    // Moves the queued pieces out; `ended` tells that the final chunk is due after them.
    void take(std::vector<BodyPiece>* out, bool* ended);
    bool aborted();
    // `n` bytes of taken data reached the socket.
    void written(size_t n);
    // Some bytes of the reply reached the socket (any thread, without the lock).
    void moved(size_t n) { moved_bytes_ += n; }
    uint64_t moved_bytes() const { return moved_bytes_; }
    // The transfer is over (body ended and sent, or the connection broke).
    void stop();

private:
    int refusal(size_t n) const;
    void enqueue(BodyPiece piece);
    bool fits(size_t n) const { return queued_bytes_ == 0 || queued_bytes_ + n <= kMaxQueuedBytes; }

    std::mutex mu_;
    std::condition_variable room_;  // signalled when bytes left the queue or the transfer ended
    std::deque<BodyPiece> queue_;
    size_t queued_bytes_ = 0;  // taken or not, until written
    bool ended_ = false;
    bool aborted_ = false;
    bool stopped_ = false;
    std::function<void()> wake_;
    std::atomic<uint64_t> moved_bytes_{0};
    int64_t length_ = -1;  // chunked
    std::vector<std::function<void()>> on_stopped_;
};

}  // namespace rpc
