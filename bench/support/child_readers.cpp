#include "bench/support/child_readers.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace bench_support {

namespace {

// Readers handed over in one control message (the kernel takes at most 253 descriptors a message).
constexpr size_t kAdoptBatch = 200;

// The child's readers: each thread waits on its own epoll for its share and counts what each
// reader receives; one more thread sends the keep-alives.
class Reading {
public:
    Reading(size_t sets, int threads, std::string keep_alive) : _sets(sets), _keep_alive(std::move(keep_alive)) {
        for (int i = 0; i < threads; ++i) _epolls.push_back(epoll_create1(0));
        start();
    }
    ~Reading() {
        closeAll();
        stop();
        for (int ep : _epolls) close(ep);
    }

    // The next n readers are shared out in runs, one a thread, as the readers opened in one
    // block were: a thread's readers are written one after the other, and wake it once for many.
    void expect(size_t n) {
        _run = std::max<size_t>(1, (n + _epolls.size() - 1) / _epolls.size());
        _added = 0;
    }

    void add(int fd, int set, bool keep_alive) {
        {
            std::lock_guard<std::mutex> lck(_readers_mtx);
            _readers.push_back(std::make_unique<Counted>(fd, size_t(set), keep_alive && !_keep_alive.empty()));
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = _readers.back().get();
        epoll_ctl(_epolls[std::min(_added++ / _run, _epolls.size() - 1)], EPOLL_CTL_ADD, fd, &ev);
    }

    void closeAll() { closeWhere([](const Counted&) { return true; }); }
    void closeSet(size_t set) { closeWhere([set](const Counted& r) { return r.set == set; }); }

    void mark() {
        for (auto& r : _readers) r->mark = r->bytes.load(std::memory_order_relaxed);
    }

    // Bytes by set, since the mark or in all; with the least of one reader by set after them.
    std::vector<uint64_t> count(bool since_mark) const {
        std::vector<uint64_t> out(_sets, 0);
        std::vector<uint64_t> least(_sets, std::numeric_limits<uint64_t>::max());
        for (auto& r : _readers) {
            const uint64_t got = r->bytes.load(std::memory_order_relaxed) - (since_mark ? r->mark : 0);
            out[r->set] += got;
            least[r->set] = std::min(least[r->set], got);
        }
        if (since_mark) {
            for (auto& l : least) out.push_back(l == std::numeric_limits<uint64_t>::max() ? 0 : l);
        }
        return out;
    }

private:
    struct Counted {
        Counted(int f, size_t s, bool k) : fd(f), set(s), keep_alive(k) {}
        int fd;
        size_t set;
        bool keep_alive;
        std::atomic<uint64_t> bytes{0};
        uint64_t mark = 0;
    };

    // No thread may hold a reader while it goes: they stop for it and start again.
    template <typename Pred>
    void closeWhere(Pred pred) {
        stop();
        {
            std::lock_guard<std::mutex> lck(_readers_mtx);
            std::erase_if(_readers, [&](const std::unique_ptr<Counted>& r) {
                if (!pred(*r)) return false;
                close(r->fd);
                return true;
            });
        }
        start();
    }

    void start() {
        _stop = false;
        for (int ep : _epolls) _threads.emplace_back([this, ep] { readShare(ep); });
        if (!_keep_alive.empty()) _threads.emplace_back([this] { keepAlive(); });
    }
    void stop() {
        _stop = true;
        for (auto& t : _threads) t.join();
        _threads.clear();
    }

    void readShare(int ep) {
        std::vector<char> buf(256 * 1024);
        epoll_event events[256];
        while (!_stop.load(std::memory_order_relaxed)) {
            // polled, not waited on (see the header)
            int n = epoll_wait(ep, events, 256, 0);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (int k = 0; k < n; ++k) {
                auto* r = static_cast<Counted*>(events[k].data.ptr);
                ssize_t got = read(r->fd, buf.data(), buf.size());
                if (got > 0) {
                    r->bytes.fetch_add(uint64_t(got), std::memory_order_relaxed);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, r->fd, nullptr);  // closed by the server
                }
            }
        }
    }

    // Every kKeepAliveMs, the keep-alive to each reader that asked for it.
    void keepAlive() {
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(ChildReaders::kKeepAliveMs);
        while (!_stop.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::chrono::steady_clock::now() < next) continue;
            next += std::chrono::milliseconds(ChildReaders::kKeepAliveMs);
            std::lock_guard<std::mutex> lck(_readers_mtx);
            for (auto& r : _readers) {
                if (!r->keep_alive) continue;
                (void)!send(r->fd, _keep_alive.data(), _keep_alive.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
        }
    }

    size_t _sets;
    const std::string _keep_alive;
    std::vector<int> _epolls;
    // only the control thread changes it, under the lock (the keep-alive thread walks it)
    std::mutex _readers_mtx;
    std::vector<std::unique_ptr<Counted>> _readers;
    size_t _run = 1;
    size_t _added = 0;
    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false};
};

// The child: reads the readers it opened and those handed over ('n' with how many come next, then
// 'a' with their sets, their keep-alive flags and the descriptors), and answers the other commands
// on ctl ('q': bytes so far by set; 'm': marks, answered with 'm'; 'w': bytes and least bytes of a
// reader since the mark, by set; 'c': closes every reader, answered with 'c'; 'x' with a set: closes
// that set's readers, answered with 'x'), after 'r' once the
// readers it opened are read; it ends when ctl closes.
void serve(size_t sets, const std::vector<ChildReaders::Reader>& opened, const ChildReaders::Options& options,
           int ctl) {
    Reading reading(sets, std::max(1, options.threads), options.keep_alive);
    reading.expect(opened.size());
    for (auto& r : opened) reading.add(r.fd, r.set, r.keep_alive);
    (void)!write(ctl, "r", 1);
    std::vector<char> data(1 + kAdoptBatch * (sizeof(int32_t) + 1));
    alignas(cmsghdr) char control[CMSG_SPACE(kAdoptBatch * sizeof(int))];
    while (true) {
        iovec iov{data.data(), data.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(ctl, &msg, 0);
        if (n <= 0) break;
        const char c = data[0];
        if (c == 'n' && size_t(n) >= 1 + sizeof(uint64_t)) {
            uint64_t count;
            memcpy(&count, &data[1], sizeof(count));
            reading.expect(size_t(count));
        } else if (c == 'a') {
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            if (!cm || cm->cmsg_type != SCM_RIGHTS) continue;
            const size_t fds = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const bool whole = 1 + fds * (sizeof(int32_t) + 1) <= size_t(n);
            for (size_t i = 0; i < fds; ++i) {
                int fd;
                int32_t set = 0;
                memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
                if (whole) memcpy(&set, &data[1 + i * sizeof(int32_t)], sizeof(set));
                reading.add(fd, set, whole && data[1 + fds * sizeof(int32_t) + i] != 0);
            }
        } else if (c == 'x' && size_t(n) >= 1 + sizeof(int32_t)) {
            int32_t set;
            memcpy(&set, &data[1], sizeof(set));
            reading.closeSet(size_t(set));
            (void)!write(ctl, &c, 1);
        } else if (c == 'c' || c == 'm') {
            c == 'c' ? reading.closeAll() : reading.mark();
            (void)!write(ctl, &c, 1);
        } else {
            auto out = reading.count(c == 'w');
            (void)!write(ctl, out.data(), out.size() * sizeof(uint64_t));
        }
    }
}

}  // namespace

ChildReaders::ChildReaders(int sets, const std::function<std::vector<Reader>()>& open, const Options& options)
    : _sets(size_t(sets)) {
    fork(open, options);
}

ChildReaders::ChildReaders(int sets, const Options& options) : _sets(size_t(sets)) { fork(nullptr, options); }

void ChildReaders::fork(const std::function<std::vector<Reader>()>& open, const Options& options) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    _pid = ::fork();
    if (_pid == 0) {
        close(pair[0]);
        if (!options.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : options.cpus) CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof(set), &set);
        }
        serve(_sets, open ? open() : std::vector<Reader>{}, options, pair[1]);
        _exit(0);
    }
    close(pair[1]);
    _ctl = pair[0];
    char ready;
    (void)!read(_ctl, &ready, 1);
}

ChildReaders::~ChildReaders() {
    close(_ctl);
    if (_pid > 0) waitpid(_pid, nullptr, 0);
}

void ChildReaders::expect(size_t n) {
    char data[1 + sizeof(uint64_t)] = {'n'};
    const uint64_t count = n;
    memcpy(&data[1], &count, sizeof(count));
    (void)!write(_ctl, data, sizeof(data));
}

void ChildReaders::adopt(const std::vector<Reader>& readers) {
    for (size_t first = 0; first < readers.size(); first += kAdoptBatch) {
        const size_t n = std::min(kAdoptBatch, readers.size() - first);
        // 'a', the sets, then one keep-alive flag a reader
        std::vector<char> data(1 + n * (sizeof(int32_t) + 1));
        data[0] = 'a';
        alignas(cmsghdr) char control[CMSG_SPACE(kAdoptBatch * sizeof(int))] = {};
        msghdr msg{};
        iovec iov{data.data(), data.size()};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(n * sizeof(int));
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(n * sizeof(int));
        for (size_t i = 0; i < n; ++i) {
            const int32_t set = readers[first + i].set;
            memcpy(&data[1 + i * sizeof(int32_t)], &set, sizeof(set));
            data[1 + n * sizeof(int32_t) + i] = readers[first + i].keep_alive ? 1 : 0;
            memcpy(CMSG_DATA(cm) + i * sizeof(int), &readers[first + i].fd, sizeof(int));
        }
        if (sendmsg(_ctl, &msg, 0) < 0) std::perror("sendmsg");
        for (size_t i = 0; i < n; ++i) close(readers[first + i].fd);
    }
}

void ChildReaders::closeAll() {
    char c;
    (void)!write(_ctl, "c", 1);
    (void)!read(_ctl, &c, 1);
}

void ChildReaders::closeSet(int set) {
    char data[1 + sizeof(int32_t)] = {'x'};
    const int32_t which = set;
    memcpy(&data[1], &which, sizeof(which));
    (void)!write(_ctl, data, sizeof(data));
    char c;
    (void)!read(_ctl, &c, 1);
}

std::vector<uint64_t> ChildReaders::ask(char what, size_t words) {
    std::vector<uint64_t> out(words, 0);
    (void)!write(_ctl, &what, 1);
    (void)!read(_ctl, out.data(), words * sizeof(uint64_t));
    return out;
}

std::vector<uint64_t> ChildReaders::received() { return ask('q', _sets); }

void ChildReaders::mark() {
    char c;
    (void)!write(_ctl, "m", 1);
    (void)!read(_ctl, &c, 1);
}

ChildReaders::Window ChildReaders::sinceMark() {
    auto all = ask('w', 2 * _sets);
    return {std::vector<uint64_t>(all.begin(), all.begin() + long(_sets)),
            std::vector<uint64_t>(all.begin() + long(_sets), all.end())};
}

}  // namespace bench_support
