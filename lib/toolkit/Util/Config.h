#pragma once
#include <memory>
#include <mutex>
#include <string>
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

namespace toolkit {

// Broadcast emitted (no arguments) after the configuration store has been reloaded or changed.
inline constexpr Event<> kBroadcastReloadConfig{"kBroadcastReloadConfig"};

// Loads an INI file into mINI::Instance(): values in the file replace the store's, keys absent
// from the file keep theirs, then kBroadcastReloadConfig is emitted. When the file cannot be read
// or parsed, the whole store is written to that path instead and false is returned.
bool loadIniConfig(const std::string &path);

// A setting read from mINI::Instance() at first use and refreshed on kBroadcastReloadConfig; a
// refresh that changes the value logs "reload config:" key "=" value at info level.
// Declare it as a function-local or namespace static; get() is safe from any thread. A secret's
// refresh logs "***" in place of the value.
template <typename T>
class CachedSetting {
public:
    explicit CachedSetting(std::string key, bool secret = false) : _key(std::move(key)), _secret(secret) {
        _value = mINI::Instance().get(_key).template as<T>();
        _raw = mINI::Instance().get(_key);
        NoticeCenter::Instance().addListener(this, kBroadcastReloadConfig, [this]() { reload(); });
    }
    ~CachedSetting() { NoticeCenter::Instance().delListener(this, kBroadcastReloadConfig); }
    CachedSetting(const CachedSetting &) = delete;
    CachedSetting &operator=(const CachedSetting &) = delete;

    T get() const {
        std::lock_guard<std::mutex> lck(_mtx);
        return _value;
    }
    const std::string &key() const { return _key; }

private:
    void reload() {
        variant raw = mINI::Instance().get(_key);
        {
            std::lock_guard<std::mutex> lck(_mtx);
            if (raw == _raw) {
                return;
            }
            _raw = raw;
            _value = raw.template as<T>();
        }
        InfoL << "reload config:" << _key << "=" << (_secret ? std::string("***") : std::string(raw));
    }

    std::string _key;
    bool _secret;
    mutable std::mutex _mtx;
    std::string _raw;
    T _value;
};

} // namespace toolkit
