/*
 * Listens on one poller and spreads the accepted connections over the pool. start_l opens the
 * listener and starts two chains: acceptLoop, which keeps one accept outstanding and hands the
 * peer to its target poller, and a round every 2 seconds that reaches the sessions' onManager.
 * onAccept builds the session on the target poller and files it under its identifier in _sessions
 * and SessionMap until its connection ends or the server is destroyed. Several threads do this, so
 * _sessions is touched only under _mtx.
 */
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/IfAlive.h"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include "toolkit/Network/SocketImp.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/logger.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace toolkit {

// Held by shared_ptr in the pending handlers, so the acceptor and timer outlive a server destroyed
// while an accept is outstanding.
struct TcpServer::Imp {
    explicit Imp(asio::io_context &io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry; // pause after accept errors such as "too many open files"
    std::atomic<uint16_t> port{0};
};

namespace {

void acceptLoop(const std::shared_ptr<TcpServer::Imp> &imp, const std::weak_ptr<TcpServer> &weak_server,
                const std::function<void(const std::shared_ptr<TcpServer::Imp> &, const EventPoller::Ptr &,
                                         std::shared_ptr<tcp::socket>)> &on_accept) {
    // Chosen before the accept, because the peer socket is created on this poller's io_context and
    // stays bound to it.
    auto target = EventPollerPool::Instance().getPoller(false);
    imp->acceptor.async_accept(
        target->getIoContext(), [imp, weak_server, on_accept, target](const boost::system::error_code &ec, tcp::socket peer) {
            if (ec == asio::error::operation_aborted || !imp->acceptor.is_open()) {
                return;
            }
            if (ec) {
                WarnL << "accept failed: " << ec.message();
                // The refused connection can still be pending, so accepting again at once could
                // fail in a tight loop; 100 ms breaks it.
                imp->retry.expires_after(std::chrono::milliseconds(100));
                imp->retry.async_wait([imp, weak_server, on_accept](const boost::system::error_code &ec) {
                    if (!ec) {
                        acceptLoop(imp, weak_server, on_accept);
                    }
                });
                return;
            }
            // A tcp::socket can only be moved; the shared_ptr lets copyable handlers carry it to
            // the target thread.
            on_accept(imp, target, std::make_shared<tcp::socket>(std::move(peer)));
            acceptLoop(imp, weak_server, on_accept);
        });
}

} // namespace

TcpServer::TcpServer(const EventPoller::Ptr &poller)
    : _poller(poller ? poller : EventPollerPool::Instance().getPoller()) {
    _imp = std::make_shared<Imp>(_poller->getIoContext());
}

TcpServer::~TcpServer() {
    if (_manager) {
        _manager->cancel();
    }
    // The acceptor is in use on the poller thread, so it is closed there; the captured _imp keeps
    // it alive until then.
    _poller->async([imp = _imp]() {
        boost::system::error_code ignored;
        imp->acceptor.close(ignored);
        imp->retry.cancel();
    });
    std::unordered_map<std::string, Session::Ptr> sessions;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        sessions.swap(_sessions);
    }
    for (auto &pr : sessions) {
        // The entries were swapped out of _sessions, so removeSession would no longer find them;
        // the global map is cleared here.
        SessionMap::Instance().del(pr.first);
        auto session = pr.second;
        session->getPoller()->async(
            [session]() { session->shutdown(SockException(Err_shutdown, "server shutdown")); });
    }
}

void TcpServer::start_l(uint16_t port, const std::string &host, uint32_t backlog, SessionAlloc alloc) {
    _alloc = std::move(alloc);
    auto addr = asio::ip::make_address(host.empty() ? "::" : host);
    tcp::endpoint endpoint(addr, port);
    auto &acceptor = _imp->acceptor;
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so the exception below carries the first error.
    if (!ec) {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    // Has to be set before bind, which fixes the address families the socket serves.
    if (!ec && addr.is_v6()) {
        // "::" also accepts IPv4 clients.
        acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(int(backlog), ec);
    }
    if (ec) {
        // A separate code, so that closing does not overwrite the error about to be thrown.
        boost::system::error_code ignored;
        acceptor.close(ignored);
        throw std::system_error(ec.value(), std::system_category(),
                                "listen on " + host + ":" + std::to_string(port) + " failed");
    }
    // Asked from the socket, since for port 0 the system has picked the number.
    _imp->port = acceptor.local_endpoint(ec).port();
    // Weak, because the accept loop holds on_accept for as long as it runs and would otherwise
    // keep the server from being destroyed.
    std::weak_ptr<TcpServer> weak_self = weak_from_this();
    auto on_accept = [weak_self](const std::shared_ptr<Imp> &, const EventPoller::Ptr &target,
                                 std::shared_ptr<tcp::socket> peer) {
        target->async(ifAlive(weak_self, [target, peer](const Ptr &self) {
            auto sock = Socket::createSocket(target);
            sock->imp().sock = std::move(*peer);
            sock->imp().onConnected();
            self->onAccept(sock);
        }));
    };
    _poller->async([imp = _imp, weak_self, on_accept]() { acceptLoop(imp, weak_self, on_accept); });
    _manager = _poller->doDelayTask(2000, ifAlive(weak_self, [](const Ptr &self) -> uint64_t {
        self->onManagerSessions();
        return 2000;
    }));
}

void TcpServer::onAccept(const Socket::Ptr &sock) {
    Session::Ptr session;
    try {
        session = _alloc(sock);
    } catch (const std::exception &ex) {
        WarnL << "creating a session failed: " << ex.what();
        // Dropping sock here gives up this connection only; the accept loop goes on.
        return;
    }
    auto id = session->getIdentifier();
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // Filed before attachSocket, whose end handler removes by id: an entry added afterwards
        // could miss its removal and stay.
        _sessions.emplace(id, session);
    }
    SessionMap::Instance().add(id, session);
    session->attachSocket(ifAlive(shared_from_this(), [id](const Ptr &self, const SockException &) { self->removeSession(id); }));
}

void TcpServer::removeSession(const std::string &id) {
    SessionMap::Instance().del(id);
    // Declared before the lock so that it is destroyed after it: a session destructor then never
    // runs with _mtx held.
    Session::Ptr session;
    std::lock_guard<std::mutex> lck(_mtx);
    auto it = _sessions.find(id);
    if (it != _sessions.end()) {
        // Released after the lock, on this (the session's) thread.
        session = std::move(it->second);
        _sessions.erase(it);
    }
}

void TcpServer::onManagerSessions() {
    // Weak copies let the posting run without _mtx and keep no ended session alive.
    std::vector<std::weak_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        for (auto &pr : _sessions) {
            sessions.emplace_back(pr.second);
        }
    }
    for (auto &weak : sessions) {
        auto session = weak.lock();
        if (!session) {
            continue;
        }
        session->getPoller()->async(ifAlive(weak, [](const Session::Ptr &session) { session->onManager(); }));
    }
}

uint16_t TcpServer::getPort() const {
    return _imp->port;
}

size_t TcpServer::getSessionCount() {
    std::lock_guard<std::mutex> lck(_mtx);
    return _sessions.size();
}

} // namespace toolkit
