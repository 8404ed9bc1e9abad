/*
 * Keeps two process-wide registries for WebRTC signalling, each with its own mutex around its map.
 * An offer goes through negotiateSdp to the plugin registered for its type, and the session comes
 * back through the callback; the types filled in at construction answer with a failed session.
 * Live transports are kept by identifier so that a later request can look one up.
 */
#include "mediakit/Rtc/WebRtc.h"

namespace mediakit {

const char kNoWebRtcMedia[] = "webrtc media is not available on this server";

namespace {

// A kind of session this kit knows but cannot carry: it reads the request like a real plugin, so a
// request without a stream fails the same way, then answers with a failed session.
void unavailablePlugin(toolkit::SockInfo &, const WebRtcArgs &args, const onCreateWebRtc &cb) {
    (void)args["url"];
    (void)args["preferred_tcp"];
    // The session lives on this stack frame and cb gets a reference to it, so cb must be finished
    // with it when it returns.
    WebRtcException failed(toolkit::SockException(toolkit::Err_other, kNoWebRtcMedia));
    cb(failed);
}

} // namespace

WebRtcPluginManager &WebRtcPluginManager::Instance() {
    static WebRtcPluginManager instance;
    return instance;
}

WebRtcPluginManager::WebRtcPluginManager() {
    for (const char *type : {"echo", "push", "play"}) {
        _plugins.emplace(type, unavailablePlugin);
    }
}

void WebRtcPluginManager::registerPlugin(const std::string &type, WebRtcPlugin plugin) {
    std::lock_guard<std::mutex> lck(_mtx);
    _plugins[type] = std::move(plugin);
}

void WebRtcPluginManager::negotiateSdp(toolkit::SockInfo &sender, const std::string &type, const WebRtcArgs &args,
                                       const onCreateWebRtc &cb) {
    // The plugin is copied out so that it runs without the lock: it may take long, or call
    // registerPlugin, which would deadlock if the mutex were still held.
    WebRtcPlugin plugin;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        auto it = _plugins.find(type);
        if (it != _plugins.end()) {
            plugin = it->second;
        }
    }
    if (!plugin) {
        WebRtcException failed(toolkit::SockException(toolkit::Err_other, "the type can not supported"));
        cb(failed);
        return;
    }
    plugin(sender, args, cb);
}

WebRtcTransportManager &WebRtcTransportManager::Instance() {
    static WebRtcTransportManager instance;
    return instance;
}

void WebRtcTransportManager::addItem(const std::string &id, const WebRtcTransportImp::Ptr &transport) {
    std::lock_guard<std::mutex> lck(_mtx);
    _items[id] = transport;
}

void WebRtcTransportManager::removeItem(const std::string &id) {
    std::lock_guard<std::mutex> lck(_mtx);
    _items.erase(id);
}

WebRtcTransportImp::Ptr WebRtcTransportManager::getItem(const std::string &id) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _items.find(id);
    // lock() gives null for a session that was destroyed without being removed; its entry stays
    // until removeItem or a new addItem with that id.
    return it == _items.end() ? nullptr : it->second.lock();
}

} // namespace mediakit
