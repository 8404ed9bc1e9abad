#pragma once
// The API's registries of what it started and keeps running: pull proxies, pushers and FFmpeg
// sources. Each entry owns its object (the object's own callbacks hold weak references), so
// removing the entry stops the object. The add operations hold the registry's recursive mutex from
// the key test until the object has started, so one key gives one entry.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "media/FFmpegSource.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Player/PlayerProxy.h"
#include "mediakit/Player/PusherProxy.h"
#include "toolkit/Network/SockException.h"

// Hands obj's last reference to a poller task, so that an object never ends inside a call of its
// own (its callbacks are what remove it).
void releaseLater(std::shared_ptr<void> obj);

template <typename T>
class ApiRegistry {
public:
    using Ptr = std::shared_ptr<T>;

    std::recursive_mutex& mutex() { return _mutex; }

    Ptr find(const std::string& key) {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        auto it = _entries.find(key);
        return it == _entries.end() ? nullptr : it->second;
    }
    void put(const std::string& key, Ptr obj) {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        _entries[key] = std::move(obj);
    }
    // Removes key; whether there was an entry.
    bool erase(const std::string& key) { return eraseIf(key, nullptr); }
    // Removes key while it still holds obj (null: whatever it holds), so that an object replaced
    // in the meantime does not take its successor with it.
    bool eraseIf(const std::string& key, const T* obj) {
        Ptr removed;
        {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            auto it = _entries.find(key);
            if (it == _entries.end() || (obj != nullptr && it->second.get() != obj)) return false;
            removed = std::move(it->second);
            _entries.erase(it);
        }
        releaseLater(std::move(removed));
        return true;
    }
    // Removes every entry; the objects end here, outside the lock.
    void clear() {
        std::unordered_map<std::string, Ptr> entries;
        {
            std::lock_guard<std::recursive_mutex> lock(_mutex);
            entries.swap(_entries);
        }
    }
    size_t size() {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        return _entries.size();
    }

private:
    std::recursive_mutex _mutex;
    std::unordered_map<std::string, Ptr> _entries;
};

ApiRegistry<mediakit::PlayerProxy>& pullProxyRegistry();
ApiRegistry<mediakit::PusherProxy>& pusherRegistry();
ApiRegistry<FFmpegSource>& ffmpegSourceRegistry();

// vhost/app/stream
std::string proxyKeyOf(const std::string& vhost, const std::string& app, const std::string& stream);
// schema/vhost/app/stream/<MD5 of dst_url>
std::string pusherKeyOf(const std::string& schema, const std::string& vhost, const std::string& app,
                        const std::string& stream, const std::string& dst_url);

// Called once with the outcome (code 0: running) and the entry's key.
using onRegistered = std::function<void(const toolkit::SockException& ex, const std::string& key)>;

// A pull proxy of url into vhost/app/stream; a key already present reports success at once and
// leaves the running proxy alone (whatever its url). rtp_type: 0 TCP, 1 UDP; timeout_sec above 0.1
// replaces the kit's play timeout.
void addStreamProxy(const std::string& vhost, const std::string& app, const std::string& stream, const std::string& url,
                    int retry_count, const mediakit::ProtocolOption& option, int rtp_type, float timeout_sec,
                    const onRegistered& cb);

// A pusher of the local source schema/vhost/app/stream to dst_url; "can not find the source stream"
// (255) when there is none.
void createPusherProxy(const std::string& schema, const std::string& vhost, const std::string& app,
                       const std::string& stream, const std::string& dst_url, int retry_count, int rtp_type,
                       float timeout_sec, const onRegistered& cb);

// An FFmpeg source from src_url to dst_url under the MD5 of dst_url; a key already present reports
// success at once and leaves the running source alone.
void createFFmpegSource(const std::string& ffmpeg_cmd_key, const std::string& src_url, const std::string& dst_url,
                        int timeout_ms, bool enable_hls, bool enable_mp4, const onRegistered& cb);

// Empties the three registries, one after another.
void clearProxyRegistries();
