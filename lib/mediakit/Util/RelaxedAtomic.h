#pragma once
// A figure that one thread writes and any thread may read (frame counts, picture size): an atomic
// with relaxed order that can be copied along with the object holding it.

#include <atomic>

namespace mediakit {

template <typename T>
class RelaxedAtomic {
public:
    RelaxedAtomic(T v = T()) : _v(v) {}
    RelaxedAtomic(const RelaxedAtomic &other) : _v(other.load()) {}
    RelaxedAtomic &operator=(const RelaxedAtomic &other) {
        store(other.load());
        return *this;
    }
    RelaxedAtomic &operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return _v.load(std::memory_order_relaxed); }
    void store(T v) { _v.store(v, std::memory_order_relaxed); }
    // Only for the one writer: not an atomic read-modify-write.
    RelaxedAtomic &operator++() {
        store(load() + 1);
        return *this;
    }

private:
    std::atomic<T> _v;
};

} // namespace mediakit
