#pragma once
// Loopback readers in a child process, so that reading costs the measured process nothing: they
// count the bytes they receive, by set, and tell the parent on request.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace bench_support {

class ChildReaders {
public:
    // A connected reader and the set its bytes count toward.
    struct Reader {
        int fd;
        int set;
    };
    // Forks; the child runs open (which connects the readers and sends what their protocol needs)
    // and reads until this is dropped. Returns once the readers are open.
    ChildReaders(int sets, const std::function<std::vector<Reader>()>& open);
    // Ends the child and waits for it.
    ~ChildReaders();
    ChildReaders(const ChildReaders&) = delete;
    ChildReaders& operator=(const ChildReaders&) = delete;
    // Bytes received so far by each set.
    std::vector<uint64_t> received();

private:
    size_t _sets;
    pid_t _pid = -1;
    int _ctl_out = -1;
    int _ctl_in = -1;
};

}  // namespace bench_support
