#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include "toolkit/Network/Session.h"

namespace toolkit {

// Accepts TCP connections and creates one session of a given class per connection, spreading the
// connections over the pollers of EventPollerPool. Create it through std::make_shared.
// Destroying the server stops accepting and shuts its sessions down.
class TcpServer : public std::enable_shared_from_this<TcpServer> {
public:
    using Ptr = std::shared_ptr<TcpServer>;
    // The accepting poller; null takes one from EventPollerPool.
    explicit TcpServer(const EventPoller::Ptr &poller = nullptr);
    ~TcpServer();

    // Listens on (host, port); "::" accepts IPv4 and IPv6, port 0 picks a free port (see
    // getPort()). Throws std::system_error (a std::runtime_error) when the address cannot be
    // bound. cb, when given, runs on the session's poller before the session reads anything.
    template <typename SessionType>
    void start(uint16_t port, const std::string &host = "::", uint32_t backlog = 1024,
               std::function<void(const std::shared_ptr<SessionType> &)> cb = nullptr) {
        static_assert(std::is_base_of_v<Session, SessionType>, "SessionType must derive from toolkit::Session");
        start_l(port, host, backlog, [cb](const Socket::Ptr &sock) -> Session::Ptr {
            auto session = std::make_shared<SessionType>(sock);
            if (cb) {
                cb(session);
            }
            return session;
        });
    }

    // The bound port (0 before start).
    uint16_t getPort() const;
    size_t getSessionCount();

    struct Imp;

private:
    using SessionAlloc = std::function<Session::Ptr(const Socket::Ptr &)>;
    void start_l(uint16_t port, const std::string &host, uint32_t backlog, SessionAlloc alloc);
    void onAccept(const Socket::Ptr &sock);
    void removeSession(const std::string &id);
    void onManagerSessions();

    std::shared_ptr<Imp> _imp;
    EventPoller::Ptr _poller;
    SessionAlloc _alloc;
    std::mutex _mtx;
    std::unordered_map<std::string, Session::Ptr> _sessions;
    DelayTask::Ptr _manager;
    ObjectStatistic<TcpServer> _statistic;
};

} // namespace toolkit
