#pragma once

#include <google/protobuf/stubs/callback.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rpc/iobuf.h"

namespace rpc {

class ProgressiveSink;

// The chunked body of an HTTP reply, written piece by piece after the reply headers left.
// Dropping the last reference sends the final chunk.
class ProgressiveAttachment {
public:
    explicit ProgressiveAttachment(std::shared_ptr<ProgressiveSink> sink);
    ~ProgressiveAttachment();
    ProgressiveAttachment(const ProgressiveAttachment&) = delete;
    ProgressiveAttachment& operator=(const ProgressiveAttachment&) = delete;

    // 0 when queued; -1 with errno EOVERCROWDED when the connection's queue is full (retry later),
    // or another errno (ECONNRESET) when the connection is gone.
    int Write(const void* data, size_t n);
    int Write(const IOBuf& data) { return Write(data.view().data(), data.size()); }
    // Like Write, for `n` bytes of the file open on `fd` from `offset`: the connection sends them
    // straight from the file, keeping a descriptor of its own until they left. A file found shorter
    // than that closes the connection, as Abort does. Another errno (EMFILE) when it cannot be kept.
    int WriteFile(int fd, int64_t offset, size_t n);

    // After EOVERCROWDED: returns as soon as a Write of `n` bytes would no longer be refused as
    // overcrowded (room in the queue, or the transfer is over), or after `timeout_us` at most.
    void WaitForRoom(size_t n, int64_t timeout_us);

    // Returns as soon as everything written has left for the client, or the transfer is over (the
    // connection then holds no range of a file any more), or after `timeout_us`. True unless timed out.
    bool WaitForSent(int64_t timeout_us);

    // Bytes that left for the client so far: grows while the client reads, however slowly.
    uint64_t SentBytes() const;

    // Ends the transfer as failed: the connection is closed without the final chunk, so the client
    // sees a truncated body rather than a complete one.
    void Abort();

    // Runs `done` once when the transfer stops: the connection broke or the body ended.
    // Runs at once when that already happened.
    void NotifyOnStopped(google::protobuf::Closure* done);
    void NotifyOnStopped(std::function<void()> fn);

private:
    std::shared_ptr<ProgressiveSink> sink_;
};

}  // namespace rpc
