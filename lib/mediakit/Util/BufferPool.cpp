#include "mediakit/Util/BufferPool.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

namespace mediakit {

void keepFreedHeapMemory() {
    // Free space at a heap's top is kept up to this size. Setting it also fixes the size from which
    // blocks are mapped on their own (else raised as large blocks come and go): key frames stay on
    // the heap too.
    constexpr int kKeepTop = 64 << 20, kMapFrom = 32 << 20;
    mallopt(M_TRIM_THRESHOLD, kKeepTop);
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
}

void restartWithHeapSettings(char **argv) {
    constexpr const char *kTunables = "GLIBC_TUNABLES";
    if (std::getenv(kTunables)) return;
    // trim and mmap thresholds as keepFreedHeapMemory sets them; a 64 MiB top pad makes each new heap
    // read-write whole at once
    if (setenv(kTunables,
               "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864:glibc.malloc.trim_threshold=67108864:"
               "glibc.malloc.mmap_threshold=33554432",
               1) != 0) {
        return;
    }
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
