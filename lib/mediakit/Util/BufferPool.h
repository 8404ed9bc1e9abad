#pragma once
// Keeps the byte buffers of released frames so the next frames of the same stream reuse their memory
// instead of allocating (and faulting in) fresh pages per frame. Buffers may come back from any thread.

#include <bit>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mediakit {

// Capacity to ask for when size bytes are needed. Large sizes are rounded up to one of four steps per
// power of two, so freed blocks fit later requests and the heap holds few distinct large sizes:
// the allocator otherwise walks long lists of odd-sized free blocks for every large request.
inline size_t roundedCapacity(size_t size) {
    constexpr size_t kSmall = 4096;
    if (size <= kSmall) return size;
    size_t step = std::bit_floor(size - 1) / 4;
    return (size + step - 1) / step * step;
}

// Keeps freed heap memory in the process. Media buffers are freed a group of pictures at a time and
// allocated again right after; by default the allocator hands memory freed at the top of a heap back
// to the system, and every page of it then faults in again. Call once, at start-up.
void keepFreedHeapMemory();

// Starts the program again, once, with the C library's allocator settings for a media server in its
// environment (it reads them only as a process starts): those of keepFreedHeapMemory, and a new
// stream's megabytes of caches backed by transparent huge pages (one page fault per 2 MiB, not per
// 4 KiB), in heaps made usable whole when made (grown in steps, each step changed the address space
// under a lock that every poller's page faults wait on). Returns without doing so when the
// environment names allocator settings already, or when the program cannot be started again. Call
// first thing in main, before any thread starts.
void restartWithHeapSettings(char **argv);

class BufferPool {
public:
    using Ptr = std::shared_ptr<BufferPool>;

    // Keeps at most max_kept buffers; more given back are freed.
    explicit BufferPool(size_t max_kept = 2) : _max_kept(max_kept) {}

    // An empty buffer, with the capacity of one given back earlier when there is one.
    std::string take();
    // Gives a buffer's memory back for a later take.
    void give(std::string &&buf);

private:
    std::mutex _mtx;
    std::vector<std::string> _kept;
    const size_t _max_kept;
};

} // namespace mediakit
