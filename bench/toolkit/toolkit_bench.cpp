// Two figures, each against a bare Asio baseline measured in the same run:
//  post_rate   cross-thread posts per second between two pollers vs asio::post between two io_contexts
//  fanout      bytes per sender CPU-second of one stream fanned out to 500 loopback readers through
//              Sessions vs a bare Asio scatter-write loop
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <sys/resource.h>
#include <thread>
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/TimeTicker.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace toolkit;

namespace {

// The number of sender threads on both sides of the fan-out, so that the CPU figures compare like
// with like.
constexpr size_t kThreads = 4;
constexpr size_t kReaders = 500;
constexpr size_t kPacket = 1400;       // one media packet
// 7 packets of 1400 bytes make 9800 bytes per tick, so 500 readers take about 4.9 MB per tick in
// all.
constexpr size_t kPacketsPerTick = 7;  // every 10 ms: about 1 MB/s
constexpr uint64_t kRunMs = 3000;

// Counts the calling thread's CPU time only, so it has to run on the thread being measured; the
// fan-outs post it to their sender threads for that reason.
uint64_t threadCpuMicros() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Both figures are rates where higher is better, so a ratio of 0.9 means nine tenths of the
// baseline. The target is only printed, not checked here.
void result(const char *figure, double value, const char *unit, double baseline) {
    printf("RESULT %s value=%.0f unit=%s ratio=%.3f target=0.8\n", figure, value, unit, value / baseline);
}

// ---- post rate ----

constexpr int kPosts = 2000000;

// The loop runs on a's thread and the counting on b's, so each post crosses threads while the
// caller just waits. The tasks capture locals by reference, so the function must not return before
// the last one has run.
double postRatePollers() {
    auto a = EventPoller::create("bench a");
    auto b = EventPoller::create("bench b");
    std::promise<void> done;
    std::atomic<int> ran{0};
    Ticker ticker;
    a->async([&]() {
        for (int i = 0; i < kPosts; ++i) {
            b->async([&]() {
                // Exactly one post sees the count reach kPosts, so the promise is set once;
                // setting it twice would throw.
                if (++ran == kPosts) {
                    done.set_value();
                }
            });
        }
    });
    done.get_future().wait();
    // At least 1 ms is assumed, to avoid dividing by zero. 2,000,000 posts in 500 ms give
    // 4,000,000 per second.
    return kPosts * 1000.0 / std::max<uint64_t>(ticker.elapsedTime(), 1);
}

double postRateAsio() {
    asio::io_context a(1), b(1);
    // The guards keep run() from returning while nothing is posted yet; without them the threads
    // could end before the first post.
    auto ga = asio::make_work_guard(a);
    auto gb = asio::make_work_guard(b);
    std::thread ta([&]() { a.run(); });
    std::thread tb([&]() { b.run(); });
    std::promise<void> done;
    std::atomic<int> ran{0};
    Ticker ticker;
    asio::post(a, [&]() {
        for (int i = 0; i < kPosts; ++i) {
            asio::post(b, [&]() {
                if (++ran == kPosts) {
                    done.set_value();
                }
            });
        }
    });
    done.get_future().wait();
    double rate = kPosts * 1000.0 / std::max<uint64_t>(ticker.elapsedTime(), 1);
    // All posts have run by now. The threads are joined before the contexts go out of scope, since
    // run() is still using them and destroying a joinable std::thread ends the program.
    ga.reset();
    gb.reset();
    a.stop();
    b.stop();
    ta.join();
    tb.join();
    return rate;
}

// ---- fan-out ----

// Readers on their own io_contexts, draining and counting.
class Readers {
public:
    // Needs a port that is already listening, as the connects block. Readers alternate between the
    // two contexts, 250 on each, and their first reads are queued before any thread runs, so the
    // setup needs no locking.
    explicit Readers(uint16_t port) {
        for (auto &io : _ios) {
            _guards.emplace_back(asio::make_work_guard(io));
        }
        for (size_t i = 0; i < kReaders; ++i) {
            auto &io = _ios[i % _ios.size()];
            auto sock = std::make_shared<tcp::socket>(io);
            sock->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
            _socks.push_back(sock);
            read(sock, std::make_shared<std::array<char, 65536>>());
        }
        for (auto &io : _ios) {
            _threads.emplace_back([&io]() { io.run(); });
        }
    }
    // Each socket is closed on the thread of its own context, because a socket must not be used
    // from two threads at once. The close makes the pending read finish with an error, which ends
    // its chain of reads; with the guards gone, run() then returns and the joins succeed.
    ~Readers() {
        for (auto &io : _ios) {
            asio::post(io, [this, &io]() {
                for (auto &s : _socks) {
                    if (&s->get_executor().context() == &io) {
                        boost::system::error_code ignored;
                        s->close(ignored);
                    }
                }
            });
        }
        _guards.clear();
        for (auto &t : _threads) {
            t.join();
        }
    }
    uint64_t bytes() const { return _bytes; }

private:
    // Each completion starts the next read, so a socket has one read pending at a time. The
    // handler holds the socket and its buffer, which keeps both alive, but this only by pointer:
    // the destructor has to join the threads before the members go.
    void read(const std::shared_ptr<tcp::socket> &sock, const std::shared_ptr<std::array<char, 65536>> &buf) {
        sock->async_read_some(asio::buffer(*buf), [this, sock, buf](const boost::system::error_code &ec, size_t n) {
            if (ec) {
                return;
            }
            _bytes += n;
            read(sock, buf);
        });
    }

    // Declared first so that it is destroyed last: the guards and sockets below refer to these
    // contexts.
    std::array<asio::io_context, 2> _ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> _guards;
    std::vector<std::shared_ptr<tcp::socket>> _socks;
    std::vector<std::thread> _threads;
    // Added to by both reader threads and read by the measuring thread.
    std::atomic<uint64_t> _bytes{0};
};

// The fill letter moves on with the tick and the packet: tick 0 holds a to g, and tick 25 starts
// with z and wraps to a.
std::vector<Buffer::Ptr> makeTick(uint64_t seq) {
    std::vector<Buffer::Ptr> tick;
    for (size_t i = 0; i < kPacketsPerTick; ++i) {
        tick.emplace_back(std::make_shared<BufferLikeString>(std::string(kPacket, char('a' + (seq + i) % 26))));
    }
    return tick;
}

// Produces the stream for kRunMs, one tick every 10 ms handed to dispatch.
void produce(const std::function<void(const std::vector<Buffer::Ptr> &)> &dispatch) {
    // The sleep comes on top of the dispatch time, so there are at most about 300 ticks and a slow
    // side may send fewer. The figures divide bytes by CPU time, so the two sides need not send
    // the same amount.
    Ticker ticker;
    for (uint64_t seq = 0; ticker.elapsedTime() < kRunMs; ++seq) {
        dispatch(makeTick(seq));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Let the readers drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The bytes are those that arrived at the readers; the CPU time is that of the sender threads
// alone, without readers or the producing thread.
struct FanResult {
    uint64_t bytes;
    uint64_t cpu_us;
};

class FanSession : public Session {
public:
    using Session::Session;
    void onRecv(const Buffer::Ptr &) override {}
    void onError(const SockException &) override {}
};

FanResult fanoutToolkit() {
    auto server = std::make_shared<TcpServer>();
    std::mutex mtx;
    std::vector<std::shared_ptr<FanSession>> sessions;
    // Port 0 lets the system choose a free port, which the readers then ask the server for.
    server->start<FanSession>(0, "127.0.0.1", 1024, [&](const std::shared_ptr<FanSession> &s) {
        std::lock_guard<std::mutex> lck(mtx);
        sessions.push_back(s);
    });
    Readers readers(server->getPort());
    // Waiting for all sessions keeps the cost of connecting out of the measured span.
    while (server->getSessionCount() < kReaders) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Sessions grouped by poller, as a source dispatches to its readers' threads.
    std::map<EventPoller *, std::pair<EventPoller::Ptr, std::vector<std::shared_ptr<FanSession>>>> by_poller;
    for (auto &s : sessions) {
        auto &slot = by_poller[s->getPoller().get()];
        // The map's key is a bare pointer; this shared one keeps the poller alive as long as its
        // entry.
        slot.first = s->getPoller();
        slot.second.push_back(s);
    }
    // Asks each poller that has sessions for its own thread's CPU time and waits for the answer
    // before asking the next, which is why capturing the promise by reference works. It must not
    // be called from one of these pollers, as it would wait for itself.
    auto cpuOfPool = [&]() {
        uint64_t total = 0;
        for (auto &pr : by_poller) {
            std::promise<uint64_t> cpu;
            pr.second.first->async([&]() { cpu.set_value(threadCpuMicros()); });
            total += cpu.get_future().get();
        }
        return total;
    };
    uint64_t bytes_before = readers.bytes();
    uint64_t cpu_before = cpuOfPool();
    produce([&](const std::vector<Buffer::Ptr> &tick) {
        for (auto &pr : by_poller) {
            // The tick is captured by value because the producer's vector is gone after dispatch
            // returns; that copies seven pointers, not the packets. The session list can go by
            // reference, since the map no longer changes.
            pr.second.first->async([&list = pr.second.second, tick]() {
                for (auto &s : list) {
                    s->send(tick);
                }
            });
        }
    });
    // Braces evaluate from left to right, so the bytes are read before the CPU time, in the same
    // order as at the start.
    FanResult r{readers.bytes() - bytes_before, cpuOfPool() - cpu_before};
    server.reset();
    return r;
}

// The same fan-out written directly on Asio: per socket one scatter write at a time, the rest
// gathered for the next one.
struct RawConn {
    explicit RawConn(tcp::socket s) : sock(std::move(s)) {}
    tcp::socket sock;
    // True while an async_write is under way. A second one on the same socket could interleave its
    // bytes with the first. This and the other fields are used only on the thread of the socket's
    // context, so they need no lock.
    bool writing = false;
    std::vector<Buffer::Ptr> pending;
    // Owns the packets that iov points into until the write completes.
    std::vector<Buffer::Ptr> inflight;
    std::vector<asio::const_buffer> iov;
};

// Call it only when no write is under way and pending has something. Whatever gathered meanwhile
// goes out together: three ticks that came during one write make a single write of 21 packets,
// 29,400 bytes. Swapping the vectors lets them reuse their storage.
void rawWrite(const std::shared_ptr<RawConn> &c) {
    c->inflight.swap(c->pending);
    c->pending.clear();
    c->iov.clear();
    for (auto &b : c->inflight) {
        c->iov.emplace_back(b->data(), b->size());
    }
    c->writing = true;
    // The handler's copy of c keeps the connection and its buffers alive until the write ends,
    // even when the list has dropped it.
    asio::async_write(c->sock, c->iov, [c](const boost::system::error_code &ec, size_t) {
        c->writing = false;
        c->inflight.clear();
        if (!ec && !c->pending.empty()) {
            rawWrite(c);
        }
    });
}

FanResult fanoutAsio() {
    std::array<asio::io_context, kThreads> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (auto &io : ios) {
        guards.emplace_back(asio::make_work_guard(io));
        threads.emplace_back([&io]() { io.run(); });
    }
    tcp::acceptor acceptor(ios[0], tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::array<std::vector<std::shared_ptr<RawConn>>, kThreads> conns;
    std::promise<void> accepted;
    // Accepts one connection at a time, each handler starting the next. Connection n belongs to
    // context n % 4, so number 5 goes to context 1. The function is captured by reference and
    // calls itself, so it must live until the last accept.
    std::function<void(size_t)> accept = [&](size_t n) {
        auto &io = ios[n % kThreads];
        acceptor.async_accept(io, [&, n](const boost::system::error_code &ec, tcp::socket s) {
            if (ec) {
                return;
            }
            auto conn = std::make_shared<RawConn>(std::move(s));
            // The handler runs on the acceptor's context, so the push is posted to the thread that
            // owns the list. It is posted before the promise is set, so work posted after the wait
            // queues up behind it.
            asio::post(ios[n % kThreads], [&, conn, n]() { conns[n % kThreads].push_back(conn); });
            if (n + 1 == kReaders) {
                accepted.set_value();
            } else {
                accept(n + 1);
            }
        });
    };
    accept(0);
    Readers readers(acceptor.local_endpoint().port());
    accepted.get_future().wait();
    auto cpuOfThreads = [&]() {
        uint64_t total = 0;
        for (auto &io : ios) {
            std::promise<uint64_t> cpu;
            asio::post(io, [&]() { cpu.set_value(threadCpuMicros()); });
            total += cpu.get_future().get();
        }
        return total;
    };
    uint64_t bytes_before = readers.bytes();
    uint64_t cpu_before = cpuOfThreads();
    produce([&](const std::vector<Buffer::Ptr> &tick) {
        for (size_t t = 0; t < kThreads; ++t) {
            // As with the sessions, the tick is copied as pointers. Connections still writing only
            // gather it, and their completion handler sends it.
            asio::post(ios[t], [&list = conns[t], tick]() {
                for (auto &c : list) {
                    c->pending.insert(c->pending.end(), tick.begin(), tick.end());
                    if (!c->writing) {
                        rawWrite(c);
                    }
                }
            });
        }
    });
    FanResult r{readers.bytes() - bytes_before, cpuOfThreads() - cpu_before};
    // Sockets are closed on their own threads, which ends any write still pending. Once the guards
    // are dropped the contexts run out of work and the joins return.
    for (size_t t = 0; t < kThreads; ++t) {
        asio::post(ios[t], [&list = conns[t]]() {
            for (auto &c : list) {
                boost::system::error_code ignored;
                c->sock.close(ignored);
            }
            list.clear();
        });
    }
    acceptor.close();
    guards.clear();
    for (auto &t : threads) {
        t.join();
    }
    return r;
}

} // namespace

int main() {
    // Two sockets per reader, twice.
    rlimit lim;
    // The soft limit may be raised as far as the hard one without privileges. One fan-out holds
    // 1000 connected sockets, close to a common default of 1024.
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Gives the sessions the same number of threads as the Asio side, and has to come before the
    // pool is first used.
    EventPollerPool::setPoolSize(kThreads);

    // Best of three alternating rounds: the rate swings with how the consumer thread sleeps.
    double asio_posts = 0;
    double kit_posts = 0;
    for (int round = 0; round < 3; ++round) {
        // Each side keeps its own best, so the two may come from different rounds.
        asio_posts = std::max(asio_posts, postRateAsio());
        kit_posts = std::max(kit_posts, postRatePollers());
    }
    printf("post rate: pollers %.0f/s, asio %.0f/s\n", kit_posts, asio_posts);

    auto raw = fanoutAsio();
    auto kit = fanoutToolkit();
    // Bytes per CPU-second: 1,400,000,000 bytes in 2,000,000 microseconds give 700,000,000. The
    // lower bound of 1 avoids dividing by zero.
    double raw_rate = raw.bytes * 1e6 / std::max<uint64_t>(raw.cpu_us, 1);
    double kit_rate = kit.bytes * 1e6 / std::max<uint64_t>(kit.cpu_us, 1);
    printf("fan-out to %zu readers: sessions %llu bytes in %.3f CPU-s, asio %llu bytes in %.3f CPU-s\n", kReaders,
           (unsigned long long)kit.bytes, kit.cpu_us / 1e6, (unsigned long long)raw.bytes, raw.cpu_us / 1e6);

    result("post_rate", kit_posts, "posts/s", asio_posts);
    result("fanout_500", kit_rate, "bytes/cpu-s", raw_rate);
    return 0;
}
