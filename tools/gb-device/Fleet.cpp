/*
 * Plays one shared list of frames to many TCP connections, one for each port. runFleet rebases the
 * stamps, opens all listeners and deals the devices out to threads; each thread runs serve, which
 * polls its group, accepts connections and calls run on the connected devices. run packs a frame,
 * the packer's callback appends the packets to _out, and write sends them as far as the socket
 * takes them. A device is used by one thread only; frames and stamps are shared read-only, and the
 * totals are atomic.
 */
#include "Fleet.h"

#include "mediakit/Extension/Track.h"
#include "mediakit/Rtp/PsRtpPacker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace mediakit;
using Clock = std::chrono::steady_clock;

namespace gbdevice {

namespace {

// Milliseconds counted from the first frame's dts.
struct Stamps {
    uint64_t dts;
    uint64_t pts;
};

struct Totals {
    std::atomic<uint64_t> frames{0}, packets{0}, bytes{0}, failed{0};
};

// Moves from listening (_listen_fd open) to connected (_fd open) to done, and never back. It owns
// both sockets.
class Device {
public:
    // Takes over listen_fd. The packer's callback holds this, so a device must not move in memory;
    // the groups keep it behind a unique_ptr.
    Device(int listen_fd, uint32_t ssrc, uint8_t pt, const std::vector<CodecId> &codecs)
        : _listen_fd(listen_fd),
          _packer(ssrc, pt, [this](const char *data, size_t size, size_t packet_size) { frame(data, size, packet_size); }) {
        for (auto codec : codecs) {
            _packer.addTrack(makeTrack(codec));
        }
    }
    ~Device() {
        closeFd(_listen_fd);
        closeFd(_fd);
    }

    bool done() const { return _done; }
    bool listening() const { return _listen_fd >= 0; }
    int listenFd() const { return _listen_fd; }
    int fd() const { return _fd; }
    bool pending() const { return _out_off < _out.size(); }
    Clock::time_point due() const { return _due; }

    void accept(Clock::time_point now) {
        // The connection must be non-blocking, or one slow receiver would hold up all devices of
        // the thread. On failure the device goes on listening and is polled again.
        int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        // One connection per port: with the listener closed, listening() turns false and serve
        // starts to call run.
        closeFd(_listen_fd);
        _fd = fd;
        _start = now;
        _due = now;
    }

    // Writes what is left of the last frame, then packs and writes every frame due by now while the
    // socket takes them (a device blocked on its socket falls behind, as a blocking one would).
    void run(Clock::time_point now, const std::vector<Frame::Ptr> &frames, const std::vector<Stamps> &stamps,
             uint64_t loop_ms, const FleetOptions &o, Totals &totals) {
        // Older bytes go first; while some are left, the loop below packs nothing new, so _out
        // does not grow behind a slow receiver.
        write(totals);
        while (!_done && !pending() && _due <= now) {
            const auto &f = frames[_index];
            // Keeps stamps rising over the loops: with loop_ms 10040, a frame at 80 gets 20160 in
            // the third pass.
            const uint64_t offset = uint64_t(_loop) * loop_ms;
            FrameFromPtr frame(f->getCodecId(), f->data(), f->size(), stamps[_index].dts + offset,
                               stamps[_index].pts + offset, f->prefixSize(), f->keyFrame(), f->configFrame());
            // the packer uses the frame during the call only
            if (_packer.inputFrame(Frame::Ptr(Frame::Ptr(), &frame))) {
                ++totals.frames;
            }
            if (++_index == frames.size()) {
                _index = 0;
                // _loop is at least 1 after the increment, so a loop option of 0 never matches and
                // the device goes on.
                _done = ++_loop == o.loop;
            }
            const uint64_t next = stamps[_index].dts + uint64_t(_loop) * loop_ms;
            // Counted from _start and not from the last send, so delays do not add up. At speed 2,
            // a frame at 1000 ms is due 500 ms after the connection.
            _due = o.speed > 0 ? _start + std::chrono::microseconds(uint64_t(double(next) * 1000.0 / o.speed)) : now;
            write(totals);
            if (o.speed <= 0) {
                break; // the others' turn
            }
        }
        // The socket stays open until the last bytes are out, which may take several rounds.
        if (_done && !pending()) {
            closeFd(_fd);
        }
    }

private:
    static void closeFd(int &fd) {
        if (fd >= 0) {
            ::close(fd);
        }
        // Since fd is a reference, the member itself becomes -1; a second close does nothing and
        // listening() sees the change.
        fd = -1;
    }

    // Every RTP packet of a frame, each with its RFC 4571 length.
    void frame(const char *data, size_t size, size_t packet_size) {
        // The packets lie end to end, all of packet_size except perhaps the last: 3000 bytes at
        // 1400 give 1400, 1400 and 200.
        for (size_t off = 0; off < size; off += packet_size) {
            const size_t n = std::min(packet_size, size - off);
            _out.push_back(char(n >> 8));
            _out.push_back(char(n & 0xff));
            _out.append(data + off, n);
            ++_packets;
            // The two length bytes are not counted.
            _bytes += n;
        }
    }

    void write(Totals &totals) {
        // Counts are handed over before sending, so the totals tell what was packed, even if the
        // connection then fails.
        totals.packets += _packets;
        totals.bytes += _bytes;
        _packets = _bytes = 0;
        while (pending()) {
            // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would
            // end the whole process.
            const auto n = ::send(_fd, _out.data() + _out_off, _out.size() - _out_off, MSG_NOSIGNAL);
            // Keeps _out and _out_off, so the next call goes on at the first unsent byte.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return;
            }
            if (n <= 0) {
                ++totals.failed;
                // Leaving the loop drops the unsent rest, so pending() is false and run can close
                // the socket.
                _done = true;
                break;
            }
            _out_off += size_t(n);
        }
        _out.clear();
        _out_off = 0;
    }

    int _listen_fd;
    int _fd = -1;
    PsRtpPacker _packer;
    Clock::time_point _start, _due;
    size_t _index = 0;
    int _loop = 0;
    bool _done = false;
    std::string _out;
    size_t _out_off = 0;
    uint64_t _packets = 0, _bytes = 0;
};

void serve(std::vector<std::unique_ptr<Device>> &devices, const std::vector<Frame::Ptr> &frames,
           const std::vector<Stamps> &stamps, uint64_t loop_ms, const FleetOptions &o, Totals &totals) {
    std::vector<pollfd> fds;
    std::vector<Device *> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        bool active = false;
        // The maximum means that no device waits for a due time; poll then blocks until a socket
        // is ready.
        auto wake = Clock::time_point::max();
        for (auto &d : devices) {
            if (d->done()) {
                continue;
            }
            // only sockets waited for are polled: a connection, or room for what is left to write
            if (d->listening() || d->pending()) {
                fds.push_back({d->listening() ? d->listenFd() : d->fd(), short(d->listening() ? POLLIN : POLLOUT), 0});
                owners.push_back(d.get());
            } else {
                wake = std::min(wake, d->due());
            }
            active = true;
        }
        if (!active) {
            return;
        }
        int timeout = -1;
        if (wake != Clock::time_point::max()) {
            // Rounded up, since rounding down would make poll return early with a timeout of 0 and
            // spin until the frame is due.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
            // A frame already due gives a negative value, which poll would take as no timeout at
            // all.
            timeout = int(std::max<decltype(left)>(0, left));
        }
        ::poll(fds.data(), fds.size(), timeout);
        const auto now = Clock::now();
        for (size_t i = 0; i < owners.size(); ++i) {
            // owners[i] belongs to fds[i]; both were filled together in this round.
            if (owners[i]->listening() && (fds[i].revents & POLLIN)) {
                owners[i]->accept(now);
            }
        }
        // Runs every connected device, ready or not: run itself checks the due time, and one
        // accepted just above starts at once.
        for (auto &d : devices) {
            if (!d->done() && !d->listening()) {
                d->run(now, frames, stamps, loop_ms, o, totals);
            }
        }
    }
}

} // namespace

int runFleet(const FleetOptions &o, const std::vector<CodecId> &codecs, const std::vector<Frame::Ptr> &frames) {
    if (frames.empty()) {
        fprintf(stderr, "gb-device: no frames\n");
        return 2;
    }
    // stamps from the first frame on; a loop starts 40 ms after the last frame of the one before
    const uint64_t first = frames.front()->dts();
    // The unsigned difference wraps for a stamp before the first, and the signed cast makes it
    // negative: 960 against 1000 gives -40, which becomes 0.
    auto rebase = [&](uint64_t stamp) { return uint64_t(std::max<int64_t>(0, int64_t(stamp - first))); };
    std::vector<Stamps> stamps;
    uint64_t last = 0;
    for (auto &f : frames) {
        stamps.push_back({rebase(f->dts()), rebase(f->pts())});
        last = std::max(last, stamps.back().dts);
    }
    const uint64_t loop_ms = last + 40;

    const size_t threads = std::clamp<size_t>(size_t(o.threads), 1, o.ports.size());
    std::vector<std::vector<std::unique_ptr<Device>>> groups(threads);
    for (size_t i = 0; i < o.ports.size(); ++i) {
        auto addr = o.address;
        if (addr.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6 &>(addr).sin6_port = htons(o.ports[i]);
        } else {
            reinterpret_cast<sockaddr_in &>(addr).sin_port = htons(o.ports[i]);
        }
        int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // One port that fails ends the run before any thread starts; the devices built so far
        // close their listeners when groups is destroyed.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), o.address_len) != 0 || ::listen(fd, 1) != 0) {
            fprintf(stderr, "gb-device: tcp listen failed on %s:%u\n", o.host.c_str(), o.ports[i]);
            return 2;
        }
        // Dealt in turn: 5 ports on 2 threads give 0, 2, 4 and 1, 3. ssrcs needs an entry for each
        // port.
        groups[i % threads].push_back(std::make_unique<Device>(fd, o.ssrcs[i], o.pt, codecs));
    }
    // Printed only once all ports listen, so the first line already means that each of them can be
    // connected to.
    for (auto port : o.ports) {
        fprintf(stderr, "gb-device: listening on %s:%u\n", o.host.c_str(), port);
    }
    fflush(stderr);

    Totals totals;
    std::vector<std::thread> workers;
    for (auto &group : groups) {
        // The threads hold references to locals of this function, which the joins below keep alive
        // long enough.
        workers.emplace_back([&] { serve(group, frames, stamps, loop_ms, o, totals); });
    }
    for (auto &w : workers) {
        w.join();
    }
    printf("sent frames=%llu packets=%llu bytes=%llu failed=%llu\n", (unsigned long long)totals.frames.load(),
           (unsigned long long)totals.packets.load(), (unsigned long long)totals.bytes.load(),
           (unsigned long long)totals.failed.load());
    return totals.failed ? 1 : 0;
}

} // namespace gbdevice
