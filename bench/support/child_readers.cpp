#include "bench/support/child_readers.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

namespace bench_support {

namespace {

// Reads its share of the readers until stop is set, counting each reader's bytes.
void read_share(const std::vector<ChildReaders::Reader>& readers, std::vector<std::atomic<uint64_t>>& counts,
                size_t first, size_t end, const std::atomic<bool>& stop) {
    int ep = epoll_create1(0);
    for (size_t i = first; i < end; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, readers[i].fd, &ev);
    }
    std::vector<char> buf(256 * 1024);
    epoll_event events[256];
    while (!stop.load(std::memory_order_relaxed)) {
        int n = epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < n; ++k) {
            size_t i = events[k].data.u64;
            ssize_t r = read(readers[i].fd, buf.data(), buf.size());
            if (r > 0) {
                counts[i].fetch_add(uint64_t(r), std::memory_order_relaxed);
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, readers[i].fd, nullptr);  // closed by the server
            }
        }
    }
    close(ep);
}

// The child: answers each byte read from ctl_in on ctl_out ('q': bytes so far by set; 'm': marks,
// answered with one byte; 'w': bytes and least bytes of a reader since the mark, by set), after one
// byte once all readers are open; it ends when ctl_in closes.
void read_until_closed(size_t sets, const std::vector<ChildReaders::Reader>& readers, int threads, int ctl_in,
                       int ctl_out) {
    std::vector<std::atomic<uint64_t>> counts(readers.size());
    std::vector<uint64_t> marks(readers.size(), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    const size_t share = (readers.size() + size_t(threads) - 1) / size_t(threads);
    for (size_t first = 0; first < readers.size(); first += share) {
        pool.emplace_back(read_share, std::cref(readers), std::ref(counts), first,
                          std::min(readers.size(), first + share), std::cref(stop));
    }
    (void)!write(ctl_out, "r", 1);
    char c;
    while (read(ctl_in, &c, 1) == 1) {
        std::vector<uint64_t> out(sets, 0);
        if (c == 'm') {
            for (size_t i = 0; i < readers.size(); ++i) marks[i] = counts[i].load(std::memory_order_relaxed);
            (void)!write(ctl_out, "m", 1);
            continue;
        }
        std::vector<uint64_t> least(sets, std::numeric_limits<uint64_t>::max());
        for (size_t i = 0; i < readers.size(); ++i) {
            const size_t set = size_t(readers[i].set);
            const uint64_t got = counts[i].load(std::memory_order_relaxed) - (c == 'w' ? marks[i] : 0);
            out[set] += got;
            least[set] = std::min(least[set], got);
        }
        if (c == 'w') {
            for (auto& l : least) out.push_back(l == std::numeric_limits<uint64_t>::max() ? 0 : l);
        }
        (void)!write(ctl_out, out.data(), out.size() * sizeof(uint64_t));
    }
    stop = true;
    for (auto& t : pool) t.join();
    for (auto& r : readers) close(r.fd);
}

}  // namespace

ChildReaders::ChildReaders(int sets, const std::function<std::vector<Reader>()>& open, const Options& options)
    : _sets(size_t(sets)) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    _pid = fork();
    if (_pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        if (!options.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : options.cpus) CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof(set), &set);
        }
        read_until_closed(_sets, open(), std::max(1, options.threads), to_child[0], from_child[1]);
        _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    _ctl_out = to_child[1];
    _ctl_in = from_child[0];
    char ready;
    (void)!read(_ctl_in, &ready, 1);
}

ChildReaders::~ChildReaders() {
    close(_ctl_out);
    close(_ctl_in);
    if (_pid > 0) waitpid(_pid, nullptr, 0);
}

std::vector<uint64_t> ChildReaders::ask(char what, size_t words) {
    std::vector<uint64_t> out(words, 0);
    (void)!write(_ctl_out, &what, 1);
    auto* p = reinterpret_cast<char*>(out.data());
    for (size_t got = 0, want = words * sizeof(uint64_t); got < want;) {
        ssize_t r = read(_ctl_in, p + got, want - got);
        if (r <= 0) break;
        got += size_t(r);
    }
    return out;
}

std::vector<uint64_t> ChildReaders::received() { return ask('q', _sets); }

void ChildReaders::mark() {
    char c;
    (void)!write(_ctl_out, "m", 1);
    (void)!read(_ctl_in, &c, 1);
}

ChildReaders::Window ChildReaders::sinceMark() {
    auto all = ask('w', 2 * _sets);
    return {std::vector<uint64_t>(all.begin(), all.begin() + long(_sets)),
            std::vector<uint64_t>(all.begin() + long(_sets), all.end())};
}

}  // namespace bench_support
