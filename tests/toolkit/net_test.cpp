/*
 * Exercises the toolkit's TCP server, TCP client and UDP sockets over real loopback connections.
 * Most TCP tests start an echo server through the NetTest fixture, drive it with a blocking
 * RawClient and check what the sessions recorded on a shared board. Callbacks run on poller
 * threads, so results reach the test's thread through mutexes, atomics, promises and polling with
 * a deadline. Several UDP tests keep a poller busy on purpose, or post a task to it and wait, to
 * fix the order of events that would otherwise race.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpSocket.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/TimeTicker.h"

using namespace toolkit;
using namespace std::chrono_literals;

namespace {

// Set during static initialization, before any test can create the pool; the comma expression then
// yields 4. The test that spreads connections needs more than one poller.
[[maybe_unused]] const int kPoolSize = (EventPollerPool::setPoolSize(4), 4);

// Blocking loopback client for the tests.
class RawClient {
public:
    // rcvbuf of 0 keeps the system's default. A small value makes the peer's output back up early,
    // which the queueing tests rely on.
    explicit RawClient(uint16_t port, int rcvbuf = 0) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf) {
            // Set before connecting, because the TCP window is negotiated during the handshake.
            setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        // Ten seconds without data end a read, so a lost reply shows as a short or empty string
        // and not as a hanging test.
        timeval tv{10, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _connected = ::connect(_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    ~RawClient() { ::close(_fd); }
    bool connected() const { return _connected; }
    // A failed assertion here returns from write() only; the calling test runs on and is marked as
    // failed.
    void write(const std::string &data) { ASSERT_EQ(::write(_fd, data.data(), data.size()), ssize_t(data.size())); }
    // Reads until n bytes or EOF/time-out.
    std::string read(size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            // Never asks for more than is still wanted, so later bytes stay in the socket for the
            // next read or for atEof().
            auto r = ::read(_fd, buf, std::min(sizeof(buf), n - out.size()));
            if (r <= 0) {
                break;
            }
            out.append(buf, r);
        }
        return out;
    }
    // One read of whatever has arrived.
    std::string readSome(int flags = 0) {
        char buf[256];
        // With no flags this blocks until data, end of stream or the time-out; with MSG_DONTWAIT
        // it gives "" at once when nothing has arrived.
        auto r = ::recv(_fd, buf, sizeof(buf), flags);
        return r > 0 ? std::string(buf, r) : std::string();
    }
    bool atEof() {
        char c;
        // Only an orderly close gives 0; a time-out or a reset gives -1 and so false. A byte that
        // is still pending is consumed and also gives false.
        return ::read(_fd, &c, 1) == 0;
    }
    uint16_t localPort() {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        getsockname(_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        return ntohs(addr.sin_port);
    }

private:
    int _fd;
    bool _connected;
};

// Echoes what it receives and records its life on a shared board.
struct Board {
    // Guards the three containers below, which poller threads fill while the test reads them. The
    // two counters are atomics and need no lock.
    std::mutex mtx;
    std::vector<std::shared_ptr<Session>> sessions;
    std::set<std::thread::id> threads;
    std::vector<SockException> errors;
    std::atomic<int> overflows{0};
    std::atomic<int> flushes{0};
};
// Guards the pointer g_board alone; what it points to has its own mutex.
std::mutex g_board_mtx;
std::shared_ptr<Board> g_board;

// The server constructs sessions itself, so a session finds the board of the running test through
// g_board. It then shares ownership, and a callback that comes after the test has ended still
// writes to a live board.
class EchoSession : public Session {
public:
    explicit EchoSession(const Socket::Ptr &sock) : Session(sock) {
        std::lock_guard<std::mutex> lck(g_board_mtx);
        _board = g_board;
    }
    void onRecv(const Buffer::Ptr &buf) override {
        std::lock_guard<std::mutex> lck(_board->mtx);
        // The thread that delivers the data is the session's poller thread, so the number of
        // distinct ids shows how many pollers were used.
        _board->threads.insert(std::this_thread::get_id());
        send(buf->toString());
    }
    void onError(const SockException &err) override {
        std::lock_guard<std::mutex> lck(_board->mtx);
        _board->errors.push_back(err);
    }
    void onSendOverflow(size_t queued) override {
        ++_board->overflows;
        // The base class is called too, so counting the overflow does not replace the toolkit's
        // own reaction to it.
        Session::onSendOverflow(queued);
    }
    void onFlush() override { ++_board->flushes; }

private:
    std::shared_ptr<Board> _board;
};

// Gives each test a fresh board and, on request, an echo server on a free port. SetUp() publishes
// the board before any session can exist, and TearDown() drops the server before the sessions.
class NetTest : public testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lck(g_board_mtx);
        g_board = _board_ptr;
    }
    void TearDown() override {
        _server.reset();
        // Sessions and the board refer to each other.
        std::lock_guard<std::mutex> lck(_board.mtx);
        _board.sessions.clear();
    }
    TcpServer::Ptr startServer(const std::string &host = "::") {
        _server = std::make_shared<TcpServer>();
        // Port 0 lets the system choose; tests read the result with getPort(). The callback
        // records each new session, which is how a test gets hold of the server's side of a
        // connection.
        _server->start<EchoSession>(0, host, 1024, [this](const std::shared_ptr<EchoSession> &s) {
            std::lock_guard<std::mutex> lck(_board.mtx);
            _board.sessions.push_back(s);
        });
        return _server;
    }
    bool waitFor(const std::function<bool()> &cond, uint64_t ms = 5000) {
        Ticker t;
        // The condition is tested before the clock, so one that already holds succeeds even with
        // ms at 0. It runs without a lock: a condition that reads the board has to take the mutex
        // itself.
        while (!cond()) {
            if (t.elapsedTime() > ms) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Greets the server through client and returns the client's session.
    std::shared_ptr<Session> handshake(RawClient &client) {
        // The echo proves that the session is up and serving. The newest session is this client's
        // only if no other client connects meanwhile, so call this for one client at a time.
        client.write("go");
        EXPECT_EQ(client.read(2), "go");
        EXPECT_TRUE(waitFor([&]() { return sessionCount() >= 1; }));
        std::lock_guard<std::mutex> lck(_board.mtx);
        return _board.sessions.back();
    }
    // Waits for the first onError of any session.
    SockException firstError() {
        EXPECT_TRUE(waitFor([&]() {
            std::lock_guard<std::mutex> lck(_board.mtx);
            return !_board.errors.empty();
        }));
        std::lock_guard<std::mutex> lck(_board.mtx);
        // After a time-out the vector may still be empty; a default exception is returned then, so
        // nothing is indexed out of range.
        return _board.errors.empty() ? SockException() : _board.errors[0];
    }
    size_t sessionCount() {
        std::lock_guard<std::mutex> lck(_board.mtx);
        return _board.sessions.size();
    }

    // Has to be declared before _board, since members are initialized in order of declaration and
    // the reference binds to what this pointer owns.
    std::shared_ptr<Board> _board_ptr = std::make_shared<Board>();
    Board &_board = *_board_ptr;
    TcpServer::Ptr _server;
};

} // namespace

TEST_F(NetTest, EchoAddressesAndSessionMap) {
    auto server = startServer();
    ASSERT_NE(server->getPort(), 0);
    RawClient client(server->getPort());
    ASSERT_TRUE(client.connected());
    client.write("hello");
    EXPECT_EQ(client.read(5), "hello");

    // Waits for the record before sessions[0] is read below; the echo alone says nothing about the
    // board.
    ASSERT_TRUE(waitFor([&]() { return sessionCount() == 1; }));
    auto session = _board.sessions[0];
    EXPECT_EQ(session->get_peer_ip(), "127.0.0.1");
    EXPECT_EQ(session->get_peer_port(), client.localPort());
    EXPECT_EQ(session->get_local_port(), server->getPort());
    EXPECT_EQ(SessionMap::Instance().get(session->getIdentifier()), session);
    bool listed = false;
    SessionMap::Instance().for_each_session([&](const std::string &id, const Session::Ptr &s) {
        // The flag gathers over all sessions, so one entry with both the right id and the right
        // pointer is enough.
        listed |= id == session->getIdentifier() && s == session;
    });
    EXPECT_TRUE(listed);
    EXPECT_EQ(server->getSessionCount(), 1u);
}

TEST_F(NetTest, PeerCloseReportsEofAndForgetsSession) {
    auto server = startServer();
    // The id is copied out because the lookup by id comes after the connection is gone.
    std::string id;
    {
        // The inner block ends the client's life, and its destructor closes the connection that
        // the server should notice.
        RawClient client(server->getPort());
        client.write("x");
        EXPECT_EQ(client.read(1), "x");
        ASSERT_TRUE(waitFor([&]() { return sessionCount() == 1; }));
        id = _board.sessions[0]->getIdentifier();
    }
    EXPECT_EQ(firstError().getErrCode(), Err_eof);
    // The board still holds the session here, so the server and the map must let go of it because
    // it closed, not because it was destroyed.
    ASSERT_TRUE(waitFor([&]() { return server->getSessionCount() == 0; }));
    EXPECT_EQ(SessionMap::Instance().get(id), nullptr);
    // Leaves time for a second report; one close has to give exactly one onError.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(_board.errors.size(), 1u);
}

TEST_F(NetTest, SpreadsConnectionsOverPollers) {
    auto server = startServer("127.0.0.1");
    std::vector<std::unique_ptr<RawClient>> clients;
    // All twelve clients stay connected while the others arrive, so the server has existing load
    // to balance against. Reading each echo makes sure the session's thread id is recorded before
    // the count below.
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back(std::make_unique<RawClient>(server->getPort()));
        clients.back()->write("ping");
        EXPECT_EQ(clients.back()->read(4), "ping");
    }
    std::lock_guard<std::mutex> lck(_board.mtx);
    // Two of the four pollers are enough: the exact spread is left open.
    EXPECT_GE(_board.threads.size(), 2u);
}

namespace {

// Fails on the first data it gets and echoes nothing. The inherited onError still records the
// outcome on the board.
class ThrowingSession : public EchoSession {
public:
    using EchoSession::EchoSession;
    void onRecv(const Buffer::Ptr &) override { throw std::invalid_argument("bad request"); }
};

} // namespace

TEST_F(NetTest, ExceptionInOnRecvClosesOnlyThatSession) {
    auto server = std::make_shared<TcpServer>();
    // Started without the recording callback, so the board's session list stays empty; the error
    // arrives through g_board all the same.
    server->start<ThrowingSession>(0, "127.0.0.1");
    RawClient client(server->getPort());
    client.write("junk");
    // Nothing was echoed, so the first thing the client can see is the close.
    EXPECT_TRUE(client.atEof());
    auto err = firstError();
    EXPECT_EQ(err.getErrCode(), Err_other);
    // The text of the thrown exception has to survive as the text of the session's error.
    EXPECT_STREQ(err.what(), "bad request");
    // The listener must have outlived the exception and still take connections.
    RawClient second(server->getPort());
    EXPECT_TRUE(second.connected());
}

TEST_F(NetTest, TakenPortThrows) {
    auto server = startServer();
    auto other = std::make_shared<TcpServer>();
    // The first server holds the port throughout, so the second bind fails, and start() has to
    // report that by throwing.
    EXPECT_THROW(other->start<EchoSession>(server->getPort(), "::"), std::runtime_error);
}

TEST_F(NetTest, ServerShutdownReportsToSessions) {
    auto server = startServer();
    RawClient client(server->getPort());
    client.write("a");
    EXPECT_EQ(client.read(1), "a");
    // The fixture and the test each hold a reference; the server is destroyed only when both are
    // released.
    _server.reset();
    server.reset();
    // The client must see an orderly end of stream, and the session must hear why it ended, as
    // checked next.
    EXPECT_TRUE(client.atEof());
    EXPECT_EQ(firstError().getErrCode(), Err_shutdown);
}

TEST_F(NetTest, SafeShutdownFlushesQueuedOutput) {
    auto server = startServer();
    RawClient client(server->getPort());
    auto session = handshake(client);
    std::string payload(2 * 1024 * 1024, 'p');
    auto buf = std::make_shared<BufferLikeString>(payload);
    // Both calls run in one task on the session's own thread, so no other work of that poller
    // comes between queueing the 2 MiB and asking for the shutdown. The task owns the session and
    // the buffer through its captures.
    session->getPoller()->async([session, buf]() {
        session->send(buf);
        session->safeShutdown(SockException(Err_shutdown, "done"));
    });
    // The whole payload has to arrive before the end of stream; a shutdown that discarded queued
    // output would give a short read.
    EXPECT_EQ(client.read(payload.size()).size(), payload.size());
    EXPECT_TRUE(client.atEof());
}

TEST_F(NetTest, MergeWindowGathersOutputIntoOneWrite) {
    auto server = startServer();
    RawClient client(server->getPort());
    auto session = handshake(client);
    // Without a window output leaves at the next wake-up; with one it waits for the window.
    session->send(std::string("a"));
    // 50 ms is ample for an unmerged write and well inside the 200 ms window set below, so the
    // same pause tells the two modes apart.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.readSome(MSG_DONTWAIT), "a");

    session->getSock()->setMergeWindow(200);
    session->send(std::string("b"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.readSome(MSG_DONTWAIT), "");
    session->send(std::string("c"));
    // One single read returns both letters, although they were sent about 50 ms apart: they left
    // the server together when the window ended.
    EXPECT_EQ(client.readSome(), "bc");
}

// On the owner thread a send goes out at once; what the kernel does not take is queued ahead of
// later sends from other threads, and onFlush reports when it has been written.
TEST_F(NetTest, OwnerThreadSendWritesAtOnceAndQueuesTheRestInOrder) {
    auto server = startServer();
    RawClient client(server->getPort(), 8192);
    auto session = handshake(client);
    // the rest of a partly written buffer is queued as it is, no new buffer made for it
    size_t buffers_made = 0;
    // Sends bufs on the session's own thread and returns the bytes still queued right afterwards.
    // Capturing locals by reference holds because get() blocks until the task has set its result.
    // The difference in live Buffer objects shows whether the send created any.
    auto queuedAfter = [&](std::vector<Buffer::Ptr> bufs) {
        std::promise<size_t> queued;
        session->getPoller()->async([&]() {
            const size_t live = ObjectStatistic<Buffer>::count();
            session->send(std::move(bufs));
            buffers_made += ObjectStatistic<Buffer>::count() - live;
            queued.set_value(session->getSock()->getSendQueueBytes());
        });
        return queued.get_future().get();
    };
    EXPECT_EQ(queuedAfter({std::make_shared<BufferLikeString>("hi")}), 0u);
    EXPECT_EQ(client.read(2), "hi");
    std::this_thread::sleep_for(20ms);
    // The small send went straight to the kernel and never waited in the queue, so there is no
    // flush to report.
    EXPECT_EQ(_board.flushes.load(), 0);

    // more buffers than one write takes, more bytes than the kernel holds
    std::vector<Buffer::Ptr> bufs;
    std::string payload;
    for (int i = 0; i < 100; ++i) {
        // Sizes grow by one byte and the letters cycle, so a lost, repeated or swapped buffer
        // changes the text. In total this is 100 * 40960 + 4950 = 4100950 bytes.
        bufs.push_back(std::make_shared<BufferLikeString>(std::string(40 * 1024 + i, char('a' + i % 26))));
        payload += bufs.back()->toString();
    }
    auto queued = queuedAfter(bufs);  // the test keeps every buffer: only new ones change the count
    // Between nothing and everything: the kernel took a part at once and the rest had to wait.
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, payload.size());
    EXPECT_EQ(buffers_made, 0u);
    // Joined before the client reads on, so "tail" is handed over while the earlier rest is still
    // expected in the queue; it must not overtake it.
    std::thread([&]() { session->send(std::string("tail")); }).join();
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(client.read(payload.size() + 4) == payload + "tail");
    // The last bytes can reach the client before the poller has reported the flush, hence the
    // wait.
    EXPECT_TRUE(waitFor([&]() { return _board.flushes.load() >= 1; }));
    EXPECT_EQ(session->getSock()->getSendQueueBytes(), 0u);
}

// One producer fans shared buffers out to a fast and a stalled reader: the fast one gets every
// byte, the stalled one is reported and dropped, and no queue ever passes its limit.
TEST_F(NetTest, SlowReaderIsDroppedWithoutStallingFastOne) {
    auto server = startServer();
    RawClient fast(server->getPort());
    fast.write("f");
    // The fast client finishes its exchange before the slow one connects, which is what puts the
    // fast session first on the board.
    EXPECT_EQ(fast.read(1), "f");
    // After its one greeting this client never reads again, and its small receive buffer makes the
    // stall reach the server's queue soon.
    RawClient slow(server->getPort(), 4096);
    slow.write("s");
    EXPECT_EQ(slow.read(1), "s");
    ASSERT_TRUE(waitFor([&]() { return sessionCount() == 2; }));
    auto fast_session = _board.sessions[0];
    auto slow_session = _board.sessions[1];
    constexpr size_t kLimit = 512 * 1024;
    for (auto &s : {fast_session, slow_session}) {
        s->getSock()->setSendLimit(kLimit, 1024);
    }

    constexpr size_t kChunk = 16 * 1024;
    constexpr size_t kChunks = 1024; // 16 MiB, more than the kernel buffers hold
    std::atomic<size_t> max_queued{0};
    std::thread producer([&]() {
        for (size_t i = 0; i < kChunks; ++i) {
            // Both sessions get the same buffer object, as with one live source fanned out to many
            // viewers, so neither may alter it.
            auto buf = std::make_shared<BufferLikeString>(std::string(kChunk, char('a' + i % 26)));
            fast_session->send(buf);
            slow_session->send(buf);
            for (auto &s : {fast_session, slow_session}) {
                // Sampled after each round of sends. Only this thread writes the maximum, so
                // reading and storing it in two steps loses nothing.
                max_queued = std::max(max_queued.load(), s->getSock()->getSendQueueBytes());
            }
            // Paced by the fast reader, like a live source.
            while (fast_session->getSock()->getSendQueueBytes() > kLimit / 2) {
                // The producer goes on once the fast queue is down to 256 KiB; one more 16 KiB
                // chunk then stays far below the 512 KiB limit, so the fast session is not dropped
                // by its own source.
                std::this_thread::sleep_for(100us);
            }
        }
    });
    // Comes to 16 MiB exactly; the greeting byte has already been read. Reading here, while the
    // producer runs, is what keeps the fast queue draining.
    auto got = fast.read(1 + kChunk * kChunks - 1);
    producer.join();
    EXPECT_EQ(got.size(), kChunk * kChunks);
    EXPECT_EQ(got.substr(0, 3), "aaa");
    // The limit must hold for the stalled session too, whose queue fills until it is reported and
    // dropped.
    EXPECT_LE(max_queued.load(), kLimit);
    EXPECT_GE(_board.overflows.load(), 1);
    ASSERT_TRUE(waitFor([&]() { return !slow_session->getSock()->alive(); }));
    EXPECT_TRUE(fast_session->getSock()->alive());
}

namespace {

// Hands the result of connecting to the test through a promise and gathers what it receives. A
// promise can be set once, so one object serves one connection attempt.
class Client : public TcpClient {
public:
    using TcpClient::TcpClient;
    void onConnect(const SockException &err) override { connected.set_value(err); }
    void onRecv(const Buffer::Ptr &buf) override {
        // onRecv runs on a poller thread while the test compares the text, so both sides take this
        // mutex.
        std::lock_guard<std::mutex> lck(mtx);
        received += buf->toString();
    }
    void onError(const SockException &) override {}
    std::promise<SockException> connected;
    std::mutex mtx;
    std::string received;
};

} // namespace

TEST_F(NetTest, ClientConnectsFromGivenLocalPortAndTalks) {
    auto server = startServer();
    // A free local port, found through a throw-away listener.
    auto probe = std::make_shared<TcpServer>();
    probe->start<EchoSession>(0, "127.0.0.1");
    uint16_t local_port = probe->getPort();
    probe.reset();
    // Gives the listener time to be gone before its port is bound again by the client.
    std::this_thread::sleep_for(20ms);

    auto client = std::make_shared<Client>();
    client->startConnect("127.0.0.1", server->getPort(), 5, "127.0.0.1", local_port);
    // Sent while connecting: it leaves once the connection is up.
    client->send(std::string("abc"));
    // Blocks until onConnect has run, whether with success or failure. The exception object
    // converts to true when it carries an error.
    auto err = client->connected.get_future().get();
    ASSERT_FALSE(err) << err.what();
    EXPECT_EQ(client->get_local_port(), local_port);
    EXPECT_EQ(client->get_peer_port(), server->getPort());
    ASSERT_TRUE(waitFor([&]() {
        // The echo may arrive in several pieces, so the text is compared as a whole after each
        // change.
        std::lock_guard<std::mutex> lck(client->mtx);
        return client->received == "abc";
    }));
    ASSERT_TRUE(waitFor([&]() { return sessionCount() == 1; }));
    // The server has to see the chosen port as well, which shows that the connection really leaves
    // from it.
    EXPECT_EQ(_board.sessions[0]->get_peer_port(), local_port);
}

TEST_F(NetTest, ClientConnectFailures) {
    auto probe = std::make_shared<TcpServer>();
    probe->start<EchoSession>(0, "127.0.0.1");
    // A port that was just free and now has no listener, so that connecting to it is refused.
    uint16_t closed_port = probe->getPort();
    probe.reset();
    std::this_thread::sleep_for(20ms);

    struct Case {
        std::string host;
        ErrCode code;
    };
    // The first case fails at connecting, the second before it: names under .invalid are reserved
    // and never resolve. The port plays no part in the second case.
    for (auto &c : {Case{"127.0.0.1", Err_refused}, Case{"no-such-host.invalid", Err_dns}}) {
        // A new client for each case, since its promise can be set only once.
        auto client = std::make_shared<Client>();
        client->startConnect(c.host, closed_port, 5);
        auto err = client->connected.get_future().get();
        EXPECT_EQ(err.getErrCode(), c.code) << c.host << ": " << err.what();
    }
}

TEST(UdpSocket, ReceivesWithSenderAndAnswers) {
    auto a = UdpSocket::create();
    auto b = UdpSocket::create();
    a->bind(0, "127.0.0.1");
    // One side is IPv4 and the other dual-stack, so the exchange also covers an IPv4 sender
    // reaching an IPv6 socket.
    b->bind(0, "::");
    EXPECT_TRUE(b->setRecvBufSize(256 * 1024));
    std::promise<std::pair<std::string, uint16_t>> at_b;
    std::promise<std::string> at_a;
    // The callback belongs to b, so it holds b weakly; a strong pointer would form a cycle that
    // keeps the socket alive for good.
    b->setOnRead([&, b_weak = std::weak_ptr<UdpSocket>(b)](const Buffer::Ptr &buf, const sockaddr *addr, socklen_t len) {
        at_b.set_value({buf->toString(), SockUtil::inet_port(addr)});
        EXPECT_EQ(SockUtil::inet_ntoa(addr), "127.0.0.1");
        // Answers to the address exactly as received, which shows that the sender's address can be
        // used for a reply without conversion.
        b_weak.lock()->sendTo(std::make_shared<BufferLikeString>("pong"), addr, len);
    });
    a->setOnRead([&](const Buffer::Ptr &buf, const sockaddr *, socklen_t) { at_a.set_value(buf->toString()); });
    ASSERT_TRUE(a->sendTo(std::make_shared<BufferLikeString>("ping"), "127.0.0.1", b->get_local_port()));
    auto got = at_b.get_future().get();
    EXPECT_EQ(got.first, "ping");
    EXPECT_EQ(got.second, a->get_local_port());
    EXPECT_EQ(at_a.get_future().get(), "pong");
    a->close();
    // close() takes effect on the socket's poller, so the failing send is tried only after a
    // pause.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(a->sendTo(std::make_shared<BufferLikeString>("late"), "127.0.0.1", b->get_local_port()));
}

TEST(UdpSocket, BurstArrivesInOrderAndKeptBuffersStayIntact) {
    auto rx = UdpSocket::create();
    auto tx = UdpSocket::create();
    rx->bind(0, "127.0.0.1");
    tx->bind(0, "127.0.0.1");
    const int count = 100;
    std::vector<Buffer::Ptr> kept;
    std::promise<void> all;
    rx->setOnRead([&](const Buffer::Ptr &buf, const sockaddr *addr, socklen_t) {
        EXPECT_EQ(SockUtil::inet_port(addr), tx->get_local_port());
        // Keeps the buffer itself, not a copy of its text, so a receive buffer reused for later
        // datagrams would show in the final comparison. The vector has no lock: only the poller
        // writes it, and the test reads it after the promise is set.
        kept.push_back(buf);
        if (kept.size() == count) {
            all.set_value();
        }
    });
    // the datagrams queue up while the receiving poller is busy, so they are read in batches
    std::promise<void> busy;
    rx->getPoller()->async([&]() {
        busy.set_value();
        std::this_thread::sleep_for(50ms);
    });
    // Sending starts only once the poller is inside its 50 ms task; otherwise the first datagrams
    // could be read one by one.
    busy.get_future().wait();
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(tx->sendTo(std::make_shared<BufferLikeString>("datagram " + std::to_string(i)), "127.0.0.1",
                               rx->get_local_port()));
    }
    // A lost datagram would leave the promise unset, so the wait has a limit.
    ASSERT_EQ(all.get_future().wait_for(5s), std::future_status::ready);
    rx->close();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(kept[i]->toString(), "datagram " + std::to_string(i));
    }
}

// Datagrams laid end to end leave as separate datagrams of the given size, in order, also from a
// dual-stack socket to an IPv4 peer and beyond what one segmented send may carry.
TEST(UdpSocket, SegmentsArriveAsSeparateDatagrams) {
    auto rx = UdpSocket::create();
    auto tx = UdpSocket::create();
    rx->bind(0, "127.0.0.1");
    tx->bind(0, "::");
    // Room for 4 MiB, asked for because the larger cases arrive as a burst of up to 701 datagrams.
    rx->setRecvBufSize(4 << 20);
    std::mutex mtx;
    std::vector<std::string> got;
    rx->setOnRead([&](const Buffer::Ptr &buf, const sockaddr *, socklen_t) {
        std::lock_guard<std::mutex> lck(mtx);
        got.push_back(buf->toString());
    });
    sockaddr_storage to;
    socklen_t to_len;
    ASSERT_TRUE(SockUtil::make_sockaddr("127.0.0.1", rx->get_local_port(), to, to_len));
    struct Case {
        size_t segment, size;
    } cases[] = {{1412, 1}, {1412, 1412}, {1412, 1412 * 3 + 700}, {1412, 1412 * 100}, {100, 100 * 700 + 1}};
    for (auto &c : cases) {
        std::string data(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) {
            // Adds the segment's index times 7 to the position, so neighbouring datagrams differ:
            // with 1412-byte segments the second begins with 7 + 1412 = 1419, which is 139 modulo
            // 256, and the first with 0.
            data[i] = char(i / c.segment * 7 + i);
        }
        {
            std::lock_guard<std::mutex> lck(mtx);
            got.clear();
        }
        ASSERT_TRUE(tx->sendSegments(data.data(), data.size(), c.segment, reinterpret_cast<sockaddr *>(&to), to_len));
        // Rounds up: 4936 bytes in segments of 1412 give (4936 + 1411) / 1412 = 4.
        const size_t count = (c.size + c.segment - 1) / c.segment;
        // Waits up to about five seconds; the lock is taken after each sleep, so the receiving
        // callback can get in.
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard<std::mutex> lck(mtx);
            if (got.size() >= count) {
                break;
            }
        }
        // Time for surplus datagrams to show up, since the count has to match exactly.
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lck(mtx);
        ASSERT_EQ(got.size(), count) << c.size;
        for (size_t i = 0; i < count; ++i) {
            // substr() stops at the end of the data, so the shorter last datagram is compared at
            // its real length.
            EXPECT_EQ(got[i], data.substr(i * c.segment, c.segment)) << c.size << " datagram " << i;
        }
    }
}

// The sockets of one poller are read in shared turns: every stream arrives whole and in order, a
// socket closed mid-stream hears nothing more, one opened meanwhile (often on the closed one's
// descriptor number) hears its share, and after a quiet spell a lone datagram still comes at once.
TEST(UdpSocket, SocketsOfOnePollerKeepTheirStreamsThroughSharedReads) {
    auto poller = EventPollerPool::Instance().getPoller();
    // got is both the number of datagrams heard and the number expected next. in_order turns false
    // at the first mismatch and stays so.
    struct Receiver {
        UdpSocket::Ptr sock;
        std::atomic<int> got{0};
        std::atomic<bool> in_order{true};
    };
    const int sockets = 4, per_socket = 400, close_at = 200;
    std::vector<std::unique_ptr<Receiver>> rx;
    auto open = [&]() {
        // The callback keeps a plain pointer to the receiver, so the receiver lives on the heap:
        // its address has to stay the same when the vector grows.
        auto r = std::make_unique<Receiver>();
        r->sock = UdpSocket::create(poller);
        r->sock->bind(0, "127.0.0.1");
        r->sock->setOnRead([r = r.get()](const Buffer::Ptr &buf, const sockaddr *, socklen_t) {
            r->in_order = r->in_order && std::stoi(buf->toString()) == r->got;
            ++r->got;
        });
        rx.push_back(std::move(r));
    };
    for (int i = 0; i < sockets; ++i) {
        open();
    }
    auto tx = UdpSocket::create();
    tx->bind(0, "127.0.0.1");
    auto send = [&](Receiver &r, int n) {
        return tx->sendTo(std::make_shared<BufferLikeString>(std::to_string(n)), "127.0.0.1", r.sock->get_local_port());
    };
    int late_first = 0, closed_got = -1;
    for (int i = 0; i < per_socket; ++i) {
        if (i == close_at) {
            rx[0]->sock->close();
            std::promise<void> closed;
            // The task is posted to the same poller after the close, so once it has run the close
            // is done and the count of receiver 0 is final.
            poller->async([&]() { closed.set_value(); }, false);
            closed.get_future().wait();
            closed_got = rx[0]->got;
            open(); // hears the rest of the stream from its first datagram on
            late_first = i;
        }
        for (size_t s = 0; s < rx.size(); ++s) {
            // The fifth receiver opens at round 200 and gets its own numbering from 0: round 200
            // sends it 0 and round 399 sends it 199. The others get the round's number.
            ASSERT_TRUE(send(*rx[s], s == sockets ? i - late_first : i));
        }
        // Short pauses let the single poller keep up, since UDP drops what does not fit in a
        // socket's buffer.
        if (i % 20 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    auto done = [&]() {
        // Starts at 1 because the closed receiver never reaches a full count. Receivers 1 to 3
        // need 400 datagrams, the late one 200.
        for (size_t s = 1; s < rx.size(); ++s) {
            if (rx[s]->got < (s == sockets ? per_socket - late_first : per_socket)) {
                return false;
            }
        }
        return true;
    };
    for (Ticker t; !done() && t.elapsedTime() < 5000;) {
        std::this_thread::sleep_for(5ms);
    }
    // what had not been read when it closed is dropped with it
    EXPECT_GT(closed_got, 0);
    // Equal to the count taken at the close, so nothing was delivered to the socket afterwards.
    EXPECT_EQ(rx[0]->got, closed_got);
    EXPECT_TRUE(rx[0]->in_order);
    for (size_t s = 1; s < rx.size(); ++s) {
        EXPECT_EQ(rx[s]->got, s == sockets ? per_socket - late_first : per_socket) << "socket " << s;
        EXPECT_TRUE(rx[s]->in_order) << "socket " << s;
    }
    // The quiet spell: any shared reading has time to settle before the lone datagram is sent.
    std::this_thread::sleep_for(100ms);
    // Numbers 0 to 399 have been used, so 400 is the next in order and brings the count to 401.
    ASSERT_TRUE(send(*rx[1], per_socket));
    for (Ticker t; rx[1]->got == per_socket && t.elapsedTime() < 2000;) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(rx[1]->got, per_socket + 1);
    for (auto &r : rx) {
        r->sock->close();
    }
    // The callbacks point into rx. Waiting for a task posted after the closes makes sure the
    // poller is past them before rx is destroyed.
    std::promise<void> idle;
    poller->async([&]() { idle.set_value(); }, false);
    idle.get_future().wait();
}

TEST(UdpSocket, ReusePortDecidesWhetherAPortCanBeShared) {
    auto first = UdpSocket::create();
    // The first socket stays open for the whole test, so the outcome of the later binds depends on
    // their last argument.
    first->bind(0, "127.0.0.1", true);
    auto port = first->get_local_port();
    auto second = UdpSocket::create();
    EXPECT_NO_THROW(second->bind(port, "127.0.0.1", true));
    auto third = UdpSocket::create();
    // Sharing needs consent from every socket on the port; this one does not give it and must
    // fail.
    EXPECT_THROW(third->bind(port, "127.0.0.1", false), std::system_error);
}

namespace {

// Connects sock to peer's port on 127.0.0.1; addr and len come back naming the peer.
void connectToPeer(UdpSocket &sock, UdpSocket &peer, sockaddr_storage &addr, socklen_t &len) {
    // A failed assertion only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(SockUtil::make_sockaddr("127.0.0.1", peer.get_local_port(), addr, len));
    ASSERT_TRUE(sock.connect(reinterpret_cast<sockaddr *>(&addr), len));
}

// The first unreachable error sock hears.
std::future<int> firstUnreachable(UdpSocket &sock) {
    // The promise and the flag are shared with the callback, which outlives this function.
    auto refused = std::make_shared<std::promise<int>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    sock.setOnUnreachable([refused, once](int err) {
        // One closed port can be reported several times, but a promise may be set only once; later
        // reports are ignored.
        if (!once->exchange(true)) refused->set_value(err);
    });
    return refused->get_future();
}

} // namespace

// A connected socket takes its peer's datagrams only and hears of the peer's port closing; it still
// sends where it is told.
TEST(UdpSocket, ConnectedSocketHearsItsPeerOnlyAndItsIcmpReports) {
    auto peer = UdpSocket::create();
    auto other = UdpSocket::create();
    auto sock = UdpSocket::create();
    peer->bind(0, "127.0.0.1");
    other->bind(0, "127.0.0.1");
    sock->bind(0, "::");
    sockaddr_storage addr;
    socklen_t len = 0;
    ASSERT_NO_FATAL_FAILURE(connectToPeer(*sock, *peer, addr, len));
    std::promise<std::string> got;
    std::atomic<bool> read_once{false};
    sock->setOnRead([&](const Buffer::Ptr &buf, const sockaddr *, socklen_t) {
        // Only the first datagram is kept. As "other" is sent before "peer", a socket that failed
        // to filter would deliver "other" and fail the check below.
        if (!read_once.exchange(true)) got.set_value(buf->toString());
    });
    auto refused_future = firstUnreachable(*sock);
    std::promise<std::string> at_other;
    other->setOnRead([&](const Buffer::Ptr &buf, const sockaddr *, socklen_t) { at_other.set_value(buf->toString()); });
    ASSERT_TRUE(other->sendTo(std::make_shared<BufferLikeString>("other"), "127.0.0.1", sock->get_local_port()));
    ASSERT_TRUE(peer->sendTo(std::make_shared<BufferLikeString>("peer"), "127.0.0.1", sock->get_local_port()));
    EXPECT_EQ(got.get_future().get(), "peer");
    // Being connected fixes whom the socket hears, not whom it may send to when an address is
    // given.
    ASSERT_TRUE(sock->sendTo(std::make_shared<BufferLikeString>("aside"), "127.0.0.1", other->get_local_port()));
    EXPECT_EQ(at_other.get_future().get(), "aside");

    peer->close();  // on its poller: the sends go on until one finds the port closed
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) {
        // A datagram to a closed port is answered by an ICMP message, which the kernel reports on
        // the connected socket. Up to 50 tries of 100 ms give the close time to take effect.
        sock->sendTo(std::make_shared<BufferLikeString>("gone"), reinterpret_cast<sockaddr *>(&addr), len);
        heard = refused_future.wait_for(100ms) == std::future_status::ready;
    }
    ASSERT_TRUE(heard);
    EXPECT_EQ(refused_future.get(), ECONNREFUSED);
}

// The report a send takes (its poller busy, so no receive sees it first) still reaches the callback.
TEST(UdpSocket, IcmpReportTakenBySendIsHeard) {
    auto poller = EventPollerPool::Instance().getPoller();
    auto peer = UdpSocket::create();
    auto sock = UdpSocket::create(poller);
    peer->bind(0, "127.0.0.1");
    sock->bind(0, "127.0.0.1");
    sockaddr_storage addr;
    socklen_t len = 0;
    ASSERT_NO_FATAL_FAILURE(connectToPeer(*sock, *peer, addr, len));
    auto refused_future = firstUnreachable(*sock);
    std::promise<void> peer_closed;
    peer->close();  // on its poller, before the task below
    peer->getPoller()->async([&]() { peer_closed.set_value(); });
    // From here on the peer's port is closed, so each datagram sent to it provokes a report.
    peer_closed.get_future().wait();
    // hold sock's poller until a send has taken the report
    std::promise<void> release, holding;
    poller->async([&]() {
        holding.set_value();
        release.get_future().wait();
    });
    // sock's poller is now stuck in the task above and cannot receive, which leaves the sends on
    // this thread as the only ones to meet the pending error.
    holding.get_future().wait();
    bool send_refused = false;
    for (int i = 0; i < 1000 && !send_refused; ++i) {
        // The first send normally succeeds, as the report comes back only after it; a following
        // send then fails with that error.
        send_refused = !sock->sendTo(std::make_shared<BufferLikeString>("gone"), reinterpret_cast<sockaddr *>(&addr), len);
        if (!send_refused) std::this_thread::sleep_for(1ms);
    }
    // Released before the assertions, so a failing test does not leave the poller waiting on a
    // promise of this function.
    release.set_value();
    ASSERT_TRUE(send_refused);
    ASSERT_EQ(refused_future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refused_future.get(), ECONNREFUSED);
}

TEST(SockUtil, InterfaceListHasLoopback) {
    bool loopback = false;
    for (auto &itf : SockUtil::getInterfaceList()) {
        // The flag gathers over all interfaces, so the position of the loopback entry in the list
        // does not matter.
        loopback |= itf.ip == "127.0.0.1";
    }
    EXPECT_TRUE(loopback);
}
