#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include "toolkit/Network/Socket.h"

namespace toolkit {

// Base of objects that talk over one Socket: protocol sessions and TCP clients. The virtual
// callbacks run on the socket's poller thread; onError runs once and nothing runs after it.
class SocketHelper : public SockInfo, public std::enable_shared_from_this<SocketHelper> {
public:
    using Ptr = std::shared_ptr<SocketHelper>;
    explicit SocketHelper(const Socket::Ptr &sock);
    ~SocketHelper() override;

    const Socket::Ptr &getSock() const { return _sock; }
    const EventPoller::Ptr &getPoller() const { return _sock->getPoller(); }

    // See Socket::send: bytes queued, or -1 when refused.
    ssize_t send(Buffer::Ptr buf) { return _sock->send(std::move(buf)); }
    ssize_t send(std::vector<Buffer::Ptr> &&bufs) { return _sock->send(std::move(bufs)); }
    ssize_t send(const std::vector<Buffer::Ptr> &bufs) { return _sock->send(bufs); }
    ssize_t send(std::string data) { return _sock->send(std::move(data)); }
    ssize_t send(const char *data, size_t len) { return _sock->send(std::string(data, len)); }

    // Closes at once; onError receives err.
    void shutdown(const SockException &err = SockException(Err_shutdown, "self shutdown")) { _sock->shutdown(err); }
    // Closes on the poller's thread after the queued output has been written.
    void safeShutdown(const SockException &err = SockException(Err_shutdown, "self shutdown")) {
        _sock->safeShutdown(err);
    }

    std::string get_local_ip() override { return _sock->get_local_ip(); }
    uint16_t get_local_port() override { return _sock->get_local_port(); }
    std::string get_peer_ip() override { return _sock->get_peer_ip(); }
    uint16_t get_peer_port() override { return _sock->get_peer_port(); }
    std::string getIdentifier() const override { return _sock->getIdentifier(); }

    virtual void onRecv(const Buffer::Ptr &buf) = 0;
    virtual void onError(const SockException &err) = 0;
    // The send queue has been written out.
    virtual void onFlush() {}
    // A send was refused because the queue is full (a slow reader). Default: shutdown with
    // Err_other. An override may instead skip media until the next key frame.
    virtual void onSendOverflow(size_t queued_bytes);

    // Routes the socket's callbacks to this object (through a weak reference) and starts reading.
    // after_error runs right after onError. An exception thrown by onRecv shuts the connection
    // down with its text. TcpServer and TcpClient call it; call it once yourself for an object
    // made over a socket connected by hand (Socket::connect).
    void attachSocket(std::function<void(const SockException &)> after_error = nullptr);

private:
    Socket::Ptr _sock;
};

// A connection accepted by TcpServer. Subclasses take the socket in their constructor:
//   class MySession : public toolkit::Session { public: using Session::Session; ... };
class Session : public SocketHelper {
public:
    using Ptr = std::shared_ptr<Session>;
    explicit Session(const Socket::Ptr &sock) : SocketHelper(sock) {}

    // Called about every 2 s on the poller while the session lives (time-outs and the like).
    virtual void onManager() {}

private:
    friend class TcpServer;
    ObjectStatistic<Session> _statistic;
};

// Every live session by identifier.
class SessionMap {
public:
    static SessionMap &Instance();

    // The session, or null when absent or gone.
    Session::Ptr get(const std::string &id);
    // Calls cb for each live session; cb runs outside the map's lock.
    void for_each_session(const std::function<void(const std::string &id, const Session::Ptr &session)> &cb);
    size_t size();

    bool add(const std::string &id, const Session::Ptr &session);
    bool del(const std::string &id);

private:
    std::mutex _mtx;
    std::unordered_map<std::string, std::weak_ptr<Session>> _map;
};

} // namespace toolkit
