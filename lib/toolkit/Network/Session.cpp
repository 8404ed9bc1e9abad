/*
 * Connects a session object to its socket and keeps a process-wide index of sessions. attachSocket
 * installs read, error, flush and overflow callbacks that hold the object weakly, so the socket
 * does not keep its owner alive. Data then flows from the socket into onRecv, and a failure there
 * comes back through shutdown. The index also stores weak references, guarded by one mutex.
 */
#include "toolkit/Network/Session.h"
#include "toolkit/Util/IfAlive.h"
#include "toolkit/Util/logger.h"

namespace toolkit {

SocketHelper::SocketHelper(const Socket::Ptr &sock) : _sock(sock) {}

SocketHelper::~SocketHelper() = default;

void SocketHelper::onSendOverflow(size_t queued_bytes) {
    shutdown(SockException(Err_other, "send queue overflow: " + std::to_string(queued_bytes) + " bytes queued"));
}

// The object must already be owned by a shared_ptr: inside a constructor weak_from_this is empty
// and the callbacks would find no object.
void SocketHelper::attachSocket(std::function<void(const SockException &)> after_error) {
    std::weak_ptr<SocketHelper> weak_self = weak_from_this();
    _sock->setOnRead(ifAlive(weak_self, [](const Ptr &self, const Buffer::Ptr &buf) {
        try {
            self->onRecv(buf);
        } catch (const std::exception &ex) {
            WarnL << "onRecv of " << self->getIdentifier() << " threw: " << ex.what();
            self->shutdown(SockException(Err_other, ex.what()));
        }
    }));
    // after_error runs whether or not this object still lives
    _sock->setOnErr([weak_self, after_error](const SockException &err) {
        if (auto self = weak_self.lock()) {
            self->onError(err);
        }
        if (after_error) {
            after_error(err);
        }
    });
    _sock->setOnFlush(ifAlive(weak_self, [](const Ptr &self) { self->onFlush(); }));
    _sock->setOnSendOverflow(ifAlive(weak_self, [](const Ptr &self, size_t queued) { self->onSendOverflow(queued); }));
    // Reading starts last so that the first bytes find the callbacks installed.
    _sock->startRead();
}

SessionMap &SessionMap::Instance() {
    static SessionMap instance;
    return instance;
}

Session::Ptr SessionMap::get(const std::string &id) {
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _map.find(id);
    return it == _map.end() ? nullptr : it->second.lock();
}

void SessionMap::for_each_session(const std::function<void(const std::string &, const Session::Ptr &)> &cb) {
    // Strong references are gathered under the lock and used after it, so cb may call add or del
    // without deadlock.
    std::vector<std::pair<std::string, Session::Ptr>> sessions;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        sessions.reserve(_map.size());
        for (auto &pr : _map) {
            if (auto session = pr.second.lock()) {
                sessions.emplace_back(pr.first, std::move(session));
            }
        }
    }
    for (auto &pr : sessions) {
        cb(pr.first, pr.second);
    }
}

size_t SessionMap::size() {
    std::lock_guard<std::mutex> lck(_mtx);
    return _map.size();
}

bool SessionMap::add(const std::string &id, const Session::Ptr &session) {
    std::lock_guard<std::mutex> lck(_mtx);
    // An existing id is not replaced: add returns false even if that entry's session has expired.
    return _map.emplace(id, session).second;
}

bool SessionMap::del(const std::string &id) {
    std::lock_guard<std::mutex> lck(_mtx);
    return _map.erase(id) != 0;
}

} // namespace toolkit
