#include "mediakit/Util/BufferPool.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mediakit {

namespace {

// Free space at a heap's top is kept up to this size. Setting it also fixes the size from which
// blocks are mapped on their own (else raised as large blocks come and go): key frames stay on the
// heap too.
constexpr int kKeepTop = 64 << 20, kMapFrom = 32 << 20;
// The size of a thread's heap (64-bit); padded by as much, a new heap is made read-write whole at once.
constexpr int kWholeHeap = 64 << 20;

} // namespace

void keepFreedHeapMemory() {
    mallopt(M_TRIM_THRESHOLD, kKeepTop);
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
}

void restartWithHeapSettings(char **argv) {
    constexpr const char *kTunables = "GLIBC_TUNABLES";
    if (std::getenv(kTunables)) return;
    const std::string tunables = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=" + std::to_string(kWholeHeap) +
                                 ":glibc.malloc.trim_threshold=" + std::to_string(kKeepTop) +
                                 ":glibc.malloc.mmap_threshold=" + std::to_string(kMapFrom);
    if (setenv(kTunables, tunables.c_str(), 1) != 0) return;
    // the program's own path, not /proc/self/exe: the process name (ps, pidof) comes from it
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (size > 0) {
        path[size] = '\0';
        execv(path, argv);
    }
    // not started again: run on with the settings mallopt can change
    unsetenv(kTunables);
}

std::string BufferPool::take() {
    std::string out;
    std::lock_guard<std::mutex> lck(_mtx);
    if (!_kept.empty()) {
        out.swap(_kept.back());
        _kept.pop_back();
    }
    return out;
}

void BufferPool::give(std::string &&buf) {
    if (buf.capacity() <= std::string().capacity()) {
        return;
    }
    buf.clear();
    std::lock_guard<std::mutex> lck(_mtx);
    if (_kept.size() < _max_kept) {
        _kept.push_back(std::move(buf));
    }
}

} // namespace mediakit
