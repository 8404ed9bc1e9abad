/*
 * Keeps at most one server per stream id in a map guarded by one mutex. An entry appears once its
 * server has started and goes when a caller removes it, when the server reports its own detach, or
 * when the table is emptied. Lookups hand out shared pointers, so a removed server can live on
 * with whoever still holds it.
 */
#include "media/RtpServerRegistry.h"

#include <mutex>
#include <unordered_map>

namespace {

// Recursive because fn and the "not found" cb run while it is held and may call back into these
// functions on the same thread.
std::recursive_mutex g_mutex;
std::unordered_map<std::string, mediakit::RtpServer::Ptr> g_servers;

// The kit detached a server by itself (RTP time-out, stream closed): forget that one server only.
void forgetRtpServer(const std::string& stream_id, const std::weak_ptr<mediakit::RtpServer>& server) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto it = g_servers.find(stream_id);
    // The stream id may belong to a newer server by now, so identity is compared as well. Once the
    // detached server is gone, lock() gives null, which matches no entry.
    if (it != g_servers.end() && it->second == server.lock()) {
        g_servers.erase(it);
    }
}

}  // namespace

mediakit::RtpServer::Ptr openRegisteredRtpServer(uint16_t local_port, const std::string& stream_id,
                                                 mediakit::RtpServer::TcpMode tcp_mode, const std::string& local_ip,
                                                 bool re_use_port, uint32_t ssrc, bool only_audio) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The lock stays held from this test to the emplace, so two calls with the same stream id
    // cannot both start a server.
    if (g_servers.count(stream_id) != 0) {
        return nullptr;
    }
    auto server = std::make_shared<mediakit::RtpServer>();
    server->start(local_port, stream_id, tcp_mode, local_ip.c_str(), re_use_port, ssrc, only_audio);
    // The callback is handed to the server itself; capturing the shared pointer there would make
    // the server own itself and never be freed.
    std::weak_ptr<mediakit::RtpServer> weak = server;
    server->setOnDetach([stream_id, weak]() { forgetRtpServer(stream_id, weak); });
    g_servers.emplace(stream_id, server);
    return server;
}

uint16_t openRtpServer(uint16_t local_port, const std::string& stream_id, mediakit::RtpServer::TcpMode tcp_mode,
                       const std::string& local_ip, bool re_use_port, uint32_t ssrc, bool only_audio) {
    auto server = openRegisteredRtpServer(local_port, stream_id, tcp_mode, local_ip, re_use_port, ssrc, only_audio);
    return server ? server->getPort() : 0;
}

mediakit::RtpServer::Ptr findRtpServer(const std::string& stream_id) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto it = g_servers.find(stream_id);
    return it == g_servers.end() ? nullptr : it->second;
}

void forEachRtpServer(const std::function<void(const std::string& stream_id, const mediakit::RtpServer& server)>& fn) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // fn may look entries up, but adding or removing one here could invalidate the iterator this
    // loop stands on.
    for (const auto& [stream_id, server] : g_servers) {
        fn(stream_id, *server);
    }
}

void connectRegisteredRtpServer(const std::string& stream_id, const std::string& dst_host, uint16_t dst_port,
                                const std::function<void(const toolkit::SockException&)>& cb) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto it = g_servers.find(stream_id);
    if (it == g_servers.end()) {
        cb(toolkit::SockException(toolkit::Err_other, "未找到rtp服务"));
        return;
    }
    it->second->connectToServer(dst_host, dst_port, cb);
}

namespace {

// Takes the entry out under the lock; the caller drops it after the lock is released, since ending
// a server ends its stream, whose events reach other locks.
mediakit::RtpServer::Ptr takeRtpServer(const std::string& stream_id, const mediakit::RtpServer* only) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto it = g_servers.find(stream_id);
    if (it == g_servers.end() || (only != nullptr && it->second.get() != only)) {
        return nullptr;
    }
    // Moved out first, so the erase destroys only an empty pointer and the caller decides when the
    // server ends.
    auto server = std::move(it->second);
    g_servers.erase(it);
    return server;
}

}  // namespace

// The returned pointer is a temporary that dies with this expression, after the lock is gone; if
// it was the last owner, the server ends here.
bool unregisterRtpServer(const std::string& stream_id) { return takeRtpServer(stream_id, nullptr) != nullptr; }

// A null only removes whatever is registered, as the form above does.
bool unregisterRtpServer(const std::string& stream_id, const mediakit::RtpServer* only) {
    return takeRtpServer(stream_id, only) != nullptr;
}

void clearRtpServerRegistry() {
    // Declared first so the servers close after the lock is released.
    decltype(g_servers) servers;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    servers.swap(g_servers);
}
