#pragma once
// WebRTC signalling without media: the registry of session kinds ("plugins") that turn an offer
// into a session, and the registry of live sessions ("transports") that a delete request ends.
// This kit carries no WebRTC media: its "echo", "push" and "play" plugins read the request, then
// answer with a session whose every answer fails with kNoWebRtcMedia. A build with a media engine
// registers working plugins under those names instead.

#include "toolkit/Network/SockException.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Util/mini.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mediakit {

// The failure text of the built-in plugins.
extern const char kNoWebRtcMedia[];

// What a plugin reads of the request: "url" (rtc://host/app/stream?query), "preferred_tcp" and
// any other request argument. A lookup may throw (a request that lacks what the plugin needs).
class WebRtcArgs {
public:
    virtual ~WebRtcArgs() = default;
    virtual toolkit::variant operator[](const std::string &key) const = 0;
};

// A negotiated session as the signalling sees it.
class WebRtcInterface {
public:
    virtual ~WebRtcInterface() = default;
    // The answer to an offer; throws when the session cannot be made.
    virtual std::string getAnswerSdp(const std::string &offer) = 0;
    virtual const std::string &getIdentifier() const = 0;
    // The token a delete request must show.
    virtual const std::string &deleteRandStr() const = 0;
};

// A session that failed: every answer throws its error.
class WebRtcException : public WebRtcInterface {
public:
    explicit WebRtcException(const toolkit::SockException &ex) : _ex(ex) {}
    std::string getAnswerSdp(const std::string &) override { throw _ex; }
    const std::string &getIdentifier() const override { return _empty; }
    const std::string &deleteRandStr() const override { return _empty; }

private:
    toolkit::SockException _ex;
    std::string _empty;
};

using onCreateWebRtc = std::function<void(WebRtcInterface &session)>;
// Makes a session for the request that sender carried and hands it to cb (at once or later, from
// any thread).
using WebRtcPlugin = std::function<void(toolkit::SockInfo &sender, const WebRtcArgs &args, const onCreateWebRtc &cb)>;

class WebRtcPluginManager {
public:
    static WebRtcPluginManager &Instance();
    // Replaces the plugin of a type.
    void registerPlugin(const std::string &type, WebRtcPlugin plugin);
    // Runs the type's plugin; an unknown type gets a failed session, "the type can not supported".
    void negotiateSdp(toolkit::SockInfo &sender, const std::string &type, const WebRtcArgs &args,
                      const onCreateWebRtc &cb);

private:
    WebRtcPluginManager();
    std::mutex _mtx;
    std::unordered_map<std::string, WebRtcPlugin> _plugins;
};

// A live WebRTC session that can be ended from outside.
class WebRtcTransportImp {
public:
    using Ptr = std::shared_ptr<WebRtcTransportImp>;
    virtual ~WebRtcTransportImp() = default;
    virtual const std::string &getIdentifier() const = 0;
    virtual const std::string &deleteRandStr() const = 0;
    // Ends the session on its own thread.
    virtual void safeShutdown(const toolkit::SockException &ex) = 0;
};

// Live sessions by identifier (held weakly; empty in a kit without WebRTC media).
class WebRtcTransportManager {
public:
    static WebRtcTransportManager &Instance();
    void addItem(const std::string &id, const WebRtcTransportImp::Ptr &transport);
    void removeItem(const std::string &id);
    // The session, or null when absent or gone.
    WebRtcTransportImp::Ptr getItem(const std::string &id);

private:
    std::mutex _mtx;
    std::unordered_map<std::string, std::weak_ptr<WebRtcTransportImp>> _items;
};

} // namespace mediakit
