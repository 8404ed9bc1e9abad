#include "bench/support/child_readers.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench_support {

namespace {

// The child: for each byte read from ctl_in it writes to ctl_out the bytes received so far by each
// set (after one byte once all readers are open); it ends when ctl_in closes.
void read_until_closed(size_t sets, const std::vector<ChildReaders::Reader>& readers, int ctl_in, int ctl_out) {
    std::vector<pollfd> fds{{ctl_in, POLLIN, 0}};
    for (auto& r : readers) fds.push_back({r.fd, POLLIN, 0});
    std::vector<char> buf(256 * 1024);
    std::vector<uint64_t> bytes(sets, 0);
    (void)!write(ctl_out, "r", 1);
    while (true) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        if (fds[0].revents) {
            char c;
            if (read(ctl_in, &c, 1) != 1) break;
            (void)!write(ctl_out, bytes.data(), bytes.size() * sizeof(uint64_t));
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = read(fds[i].fd, buf.data(), buf.size());
            if (r > 0) {
                bytes[size_t(readers[i - 1].set)] += uint64_t(r);
            } else {
                fds[i].events = 0;  // closed by the server
            }
        }
    }
    for (auto& r : readers) close(r.fd);
}

}  // namespace

ChildReaders::ChildReaders(int sets, const std::function<std::vector<Reader>()>& open) : _sets(size_t(sets)) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    _pid = fork();
    if (_pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        read_until_closed(_sets, open(), to_child[0], from_child[1]);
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

std::vector<uint64_t> ChildReaders::received() {
    std::vector<uint64_t> bytes(_sets, 0);
    (void)!write(_ctl_out, "q", 1);
    (void)!read(_ctl_in, bytes.data(), bytes.size() * sizeof(uint64_t));
    return bytes;
}

}  // namespace bench_support
