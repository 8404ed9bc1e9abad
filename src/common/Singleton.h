#pragma once

#include <atomic>
#include <mutex>
#include <utility>

// Base of every process singleton. Construction registers the object with the process-wide
// registry, destruction removes it; ReleaseAll() deletes whatever is still registered.
class SingleC {
public:
    SingleC();
    virtual ~SingleC();
    virtual void destructor() = 0;

    static void ReleaseAll();

    SingleC(const SingleC&) = delete;
    SingleC& operator=(const SingleC&) = delete;
};

// One instance of T per process, created on first use by constructor().
template <typename T>
class SingleT : public SingleC {
public:
    template <typename... Args>
    static T* constructor(Args&&... args) {
        T* instance = _instance.load(std::memory_order_acquire);
        if (instance != nullptr) {
            return instance;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        instance = _instance.load(std::memory_order_relaxed);
        if (instance == nullptr) {
            instance = new T(std::forward<Args>(args)...);
            _instance.store(instance, std::memory_order_release);
        }
        return instance;
    }

    void destructor() override {
        T* instance = _instance.load(std::memory_order_acquire);
        if (instance != nullptr) {
            delete instance;
        }
    }

protected:
    SingleT() = default;
    ~SingleT() override {
        // Only the registered instance clears the pointer; a half-built object never stored it.
        T* self = static_cast<T*>(this);
        _instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

private:
    static inline std::atomic<T*> _instance{nullptr};
    static inline std::mutex _mutex;
};
