#pragma once
// Loopback readers in a child process, so that reading costs the measured process nothing: they
// count the bytes they receive, by set and by reader, and tell the parent on request; those that
// ask for it send a keep-alive now and then, as players must. They poll their sockets (every
// millisecond when nothing came) instead of waiting on them: a send that wakes a waiting reader
// does the wake-up on the sender's core, which no remote player costs.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench_support {

class ChildReaders {
public:
    // A connected reader and the set its bytes count toward; keep_alive: the child sends it the
    // options' keep-alive now and then, as a player that must show it is there does.
    struct Reader {
        int fd;
        int set;
        bool keep_alive = false;
    };
    // How the child reads: threads share the readers, each waiting on its own share; cpus (when
    // not empty) are the cores the child runs on; keep_alive: the bytes sent every kKeepAliveMs
    // to the readers that ask for it.
    struct Options {
        int threads = 1;
        std::vector<int> cpus;
        std::string keep_alive;
    };
    static constexpr int kKeepAliveMs = 20000;
    // Bytes received by each set since mark(): in all, and by the reader that got the least.
    struct Window {
        std::vector<uint64_t> bytes;
        std::vector<uint64_t> least;
    };
    // Forks; the child runs open (which connects the readers and sends what their protocol needs)
    // and reads until this is dropped. Returns once the readers are open.
    ChildReaders(int sets, const std::function<std::vector<Reader>()>& open, const Options& options);
    ChildReaders(int sets, const std::function<std::vector<Reader>()>& open) : ChildReaders(sets, open, Options{}) {}
    // Forks a child with no readers yet: they are handed over later (adopt). Forking early, while
    // this process is small, spares the measured process the copy-on-write faults that a fork
    // leaves behind on every page it writes afterwards.
    ChildReaders(int sets, const Options& options);
    // Ends the child and waits for it.
    ~ChildReaders();
    ChildReaders(const ChildReaders&) = delete;
    ChildReaders& operator=(const ChildReaders&) = delete;
    // The number of readers about to be handed over, so that each thread gets one run of them.
    void expect(size_t n);
    // Hands connected readers over to the child, which reads them from now on; they are closed here.
    void adopt(const std::vector<Reader>& readers);
    // The child closes every reader it has.
    void closeAll();
    // The child closes the readers of one set.
    void closeSet(int set);
    // Bytes received so far by each set.
    std::vector<uint64_t> received();
    // Starts a window (see Window).
    void mark();
    Window sinceMark();

private:
    std::vector<uint64_t> ask(char what, size_t words);
    void fork(const std::function<std::vector<Reader>()>& open, const Options& options);

    size_t _sets;
    pid_t _pid = -1;
    int _ctl = -1;
};

}  // namespace bench_support
