// Fan-out of one 611 kbit/s H.264 stream to many HTTP-FLV, RTMP and RTSP/TCP readers on loopback.
// This process (node and baseline) runs on one core; the readers, opened here, are read by a child
// process on the other cores, forked at the start so that no fork charges the measured process
// copy-on-write faults. The baseline is a bare Asio server that sends the same frames at the same rate to
// the same number of readers. Node and baseline are measured in turns over the same span, each
// turn a window of one pass of the sample per side with that side's readers only; a figure is the
// median of the turns. Per protocol:
// - bytes delivered per CPU-second with `readers` readers (ratio: node / baseline);
// - players per core: the most readers each side serves with every reader getting 90 % of the
//   stream and the core under 90 % busy (this process's CPU time over a window), found by a
//   bounded search of both sides at once (doubling from `readers` up to `max_players`, which is
//   probed itself when the next doubling would pass it, then four halvings of the gap; ratio:
//   node / baseline);
// - efficiency past the knee: bytes per CPU-second at 1.1x the node's players per core against at
//   it, the median of the turns' ratios (at least five turns), a turn being one window at each
//   count, the readers of the smaller count staying open while the extra tenth opens and closes (a
//   fan-out that grows dearer per byte as it gets busier collapses), with the bare server's at the
//   same counts beside it;
// and the start-up time of a late HTTP-FLV reader (request to the first key frame) at 1, 100 and
// `readers` readers.
//   bench-fanout [readers=1000] [turns=3] [figures=flv,rtmp,rtsp] [max_players=12000]
#include "bench/support/child_readers.h"
#include "bench/support/h264_sample.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Flv/Amf.h"
#include "mediakit/Rtmp/RtmpChunk.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "mediakit/Rtsp/RtspSession.h"
#include "support/net.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/TaskExecutor.h"

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace mediakit;
namespace asio = boost::asio;

namespace {

// Opens a reader: sends what the protocol needs before media flows. False on failure.
using ReaderSetup = std::function<bool(int fd)>;

ReaderSetup sendOnly(const std::string &request) {
    return [request](int fd) {
        return request.empty() || write(fd, request.data(), request.size()) == ssize_t(request.size());
    };
}

// One RTSP answer (head and body); the Session header is kept. What follows the answer to PLAY is
// media, which may be read with it and is not counted.
bool rtspExchange(int fd, const std::string &request, std::string *session) {
    if (write(fd, request.data(), request.size()) != ssize_t(request.size())) return false;
    std::string got;
    char buf[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos || got.size() < end) {
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r <= 0) return false;
        got.append(buf, size_t(r));
        auto head_end = got.find("\r\n\r\n");
        if (end == std::string::npos && head_end != std::string::npos) {
            auto len = got.find("Content-Length: ");
            end =
                head_end + 4 + (len == std::string::npos || len > head_end ? 0 : size_t(atoi(got.c_str() + len + 16)));
        }
    }
    if (session) {
        auto pos = got.find("Session: ");
        if (pos == std::string::npos) return false;
        *session = got.substr(pos + 9, got.find_first_of(";\r", pos) - pos - 9);
    }
    return got.compare(0, 12, "RTSP/1.0 200") == 0;
}

ReaderSetup rtspPlayer(uint16_t port) {
    return [port](int fd) {
        std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/bench";
        std::string session;
        return rtspExchange(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", nullptr) &&
               rtspExchange(
                   fd,
                   "SETUP " + url +
                       "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                   &session) &&
               rtspExchange(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n", nullptr);
    };
}

ReaderSetup rtmpPlayer() {
    return [](int fd) {
        std::string c0c1(1537, '\x01');
        c0c1[0] = 3;
        if (write(fd, c0c1.data(), c0c1.size()) != ssize_t(c0c1.size())) return false;
        std::string s012(3073, '\0');
        for (size_t got = 0; got < s012.size();) {
            ssize_t r = read(fd, s012.data() + got, s012.size() - got);
            if (r <= 0) return false;
            got += size_t(r);
        }
        // C2, then connect, createStream and play without waiting for the answers
        std::string out = s012.substr(1, 1536);
        auto command = [&](std::vector<AmfValue> values, uint32_t stream_id) {
            AmfEncoder enc;
            for (auto &v : values) enc << v;
            out += makeRtmpChunks(3, kRtmpCommandAmf0, stream_id, 0,
                                  reinterpret_cast<const uint8_t *>(enc.data().data()), enc.data().size(), 128);
        };
        AmfValue obj(AmfValue::Object);
        obj.set("app", "live").set("tcUrl", "rtmp://127.0.0.1/live");
        command({AmfValue("connect"), AmfValue(1.0), obj}, 0);
        command({AmfValue("createStream"), AmfValue(2.0), AmfValue(AmfValue::Null)}, 0);
        command({AmfValue("play"), AmfValue(3.0), AmfValue(AmfValue::Null), AmfValue("bench")}, 1);
        return write(fd, out.data(), out.size()) == ssize_t(out.size());
    };
}

// n readers of one set opened by setup (none for the baseline) and handed to the reading child as
// they open, from threads on the readers' cores (the server's core has the server to run
// meanwhile). Several open at once: once the server's core is saturated, each answer a setup waits
// for comes after a fan-out pass, and one reader after the other would take minutes to open
// thousands.
void openReaders(bench_support::ChildReaders &child, const std::vector<int> &cores, uint16_t port,
                 const ReaderSetup &setup, bool keep_alive, int n, int reader_set = 0) {
    constexpr int kOpeners = 64;
    const int openers = setup ? std::min(kOpeners, std::max(n, 1)) : 1;
    std::mutex adopt_mtx;
    child.expect(size_t(n));
    auto open = [&](int count) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cores) CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        std::vector<bench_support::ChildReaders::Reader> opened;
        auto hand_over = [&]() {
            std::lock_guard<std::mutex> lock(adopt_mtx);
            child.adopt(opened);
            opened.clear();
        };
        for (int i = 0; i < count; ++i) {
            int fd = test_support::connect_loopback(port);
            if (fd < 0) continue;
            if (setup && !setup(fd)) {
                close(fd);
                continue;
            }
            opened.push_back({fd, reader_set, keep_alive});
            if (opened.size() == 100) hand_over();
        }
        hand_over();
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < openers; ++t) threads.emplace_back(open, n / openers + (t < n % openers ? 1 : 0));
    for (auto &thread : threads) thread.join();
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Busy and total time of one core so far, in clock ticks (/proc/stat).
std::pair<uint64_t, uint64_t> coreTicks(int core) {
    FILE *f = fopen("/proc/stat", "r");
    if (!f) return {0, 0};
    char line[512];
    const std::string name = "cpu" + std::to_string(core) + " ";
    std::pair<uint64_t, uint64_t> ticks{0, 0};
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, name.c_str(), name.size()) != 0) continue;
        unsigned long long v[8] = {};
        sscanf(line + name.size(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
               &v[6], &v[7]);
        for (auto x : v) ticks.second += x;
        ticks.first = ticks.second - v[3] - v[4];  // all but idle and iowait
        break;
    }
    fclose(f);
    return ticks;
}

// Waits (at most 30 s) until the core has been nearly idle for half a second: what an overloaded
// probe left behind (queued data, connections being torn down) must not be charged to the next.
void waitQuiet(int core) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto a = coreTicks(core);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto b = coreTicks(core);
        if (b.second <= a.second || double(b.first - a.first) / double(b.second - a.second) < 0.05) return;
    }
}

// Time from request to the first key video tag of an HTTP-FLV stream, in ms.
double lateReaderStartMs(uint16_t port, const std::string &request) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = test_support::connect_loopback(port);
    (void)!write(fd, request.data(), request.size());
    std::string data;
    char buf[65536];
    size_t pos = std::string::npos;
    while (true) {
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r <= 0) break;
        data.append(buf, size_t(r));
        if (pos == std::string::npos) {
            auto h = data.find("\r\n\r\n");
            if (h == std::string::npos) continue;
            pos = h + 4;
        }
        // chunked body: skip chunk heads by looking for a video tag with key AVC NALUs
        if (data.find(std::string("\x09", 1), pos) != std::string::npos &&
            data.find(std::string("\x17\x01", 2), pos) != std::string::npos)
            break;
    }
    close(fd);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

namespace {

// The baseline: a bare Asio server on its own thread that writes the same frames to each of its
// readers every 40 ms while sending is on, as cheaply as Asio allows: one non-blocking write when
// the socket is free, otherwise the frame waits and everything waiting leaves in one scatter write
// when the socket is writable again.
class BareServer {
public:
    explicit BareServer(const std::vector<Frame::Ptr> &frames)
        : _frames(frames),
          _acceptor(_io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          _timer(_io, std::chrono::milliseconds(40)) {
        accept();
        _timer.async_wait([this](boost::system::error_code ec) {
            if (!ec) tick();
        });
        _thread = std::thread([this]() { _io.run(); });
        pthread_getcpuclockid(_thread.native_handle(), &_clock);
    }
    ~BareServer() {
        _io.stop();
        _thread.join();
    }
    uint16_t port() const { return _acceptor.local_endpoint().port(); }
    double cpu() const { return cpuSeconds(_clock); }
    // Frame bytes written to each reader so far (what one reader should get).
    uint64_t sent() const { return _sent; }
    std::atomic<bool> sending{false};
    // Closes every reader.
    void drop() {
        std::promise<void> dropped;
        asio::post(_io, [&]() {
            boost::system::error_code ignored;
            for (auto &c : _conns) c->sock.close(ignored);
            _conns.clear();
            dropped.set_value();
        });
        dropped.get_future().wait();
    }

private:
    struct Conn {
        explicit Conn(asio::ip::tcp::socket s) : sock(std::move(s)) { sock.non_blocking(true); }
        asio::ip::tcp::socket sock;
        std::deque<Frame::Ptr> waiting;
        size_t offset = 0;  // written of waiting.front()
        bool gone = false;  // the reader closed
    };

    void accept() {
        _acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (!ec) _conns.push_back(std::make_shared<Conn>(std::move(s)));
            accept();
        });
    }

    void tick() {
        auto &f = _frames[_next++ % _frames.size()];
        std::erase_if(_conns, [](const std::shared_ptr<Conn> &c) { return c->gone; });
        if (sending) {
            _sent += f->size();
            for (auto &c : _conns) {
                if (c->waiting.size() >= 250) continue;  // a reader 10 s behind misses frames
                c->waiting.push_back(f);
                if (c->waiting.size() == 1 && write(*c)) waitWritable(c);
            }
        }
        // keeps the source's rate however long the writes took
        _timer.expires_at(_timer.expiry() + std::chrono::milliseconds(40));
        _timer.async_wait([this](boost::system::error_code ec) {
            if (!ec) tick();
        });
    }

    // One scatter write of what waits; true when some is left.
    bool write(Conn &c) {
        _iov.clear();
        size_t skip = c.offset;
        for (auto &f : c.waiting) {
            _iov.emplace_back(f->data() + skip, f->size() - skip);
            skip = 0;
            if (_iov.size() == 64) break;
        }
        boost::system::error_code ec;
        size_t n = c.sock.write_some(_iov, ec);
        if (ec && ec != asio::error::would_block) {
            c.waiting.clear();
            c.gone = true;
            return false;
        }
        while (n && !c.waiting.empty()) {
            size_t left = c.waiting.front()->size() - c.offset;
            if (n < left) {
                c.offset += n;
                break;
            }
            n -= left;
            c.offset = 0;
            c.waiting.pop_front();
        }
        return !c.waiting.empty();
    }

    void waitWritable(const std::shared_ptr<Conn> &c) {
        c->sock.async_wait(asio::ip::tcp::socket::wait_write, [this, c](boost::system::error_code ec) {
            if (!ec && write(*c)) waitWritable(c);
        });
    }

    const std::vector<Frame::Ptr> &_frames;
    asio::io_context _io;
    asio::ip::tcp::acceptor _acceptor;
    asio::steady_timer _timer;
    std::vector<std::shared_ptr<Conn>> _conns;
    std::vector<asio::const_buffer> _iov;
    size_t _next = 0;
    std::atomic<uint64_t> _sent{0};
    std::thread _thread;
    clockid_t _clock{};
};

// One protocol's node server and how its players start.
struct Protocol {
    const char *name;
    uint16_t port;
    ReaderSetup setup;
    bool keep_alive;  // its players send the child's keep-alive (an RTCP receiver report)
    double target_bytes;    // bytes per CPU-second at `readers` readers, against the baseline
    double target_players;  // players per core, against the baseline
};

// One window of one side: the share of the core it used and the bytes it delivered per CPU-second.
struct Window {
    double busy = 0;
    double rate = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What one side did with n readers over its windows.
struct Probe {
    int players = 0;
    bool ok = false;
    std::vector<Window> windows;
    double least = 0;  // share of the stream the slowest reader got, in the median window
    double busy() const { return medianOf(&Window::busy); }
    double rate() const { return medianOf(&Window::rate); }
    double medianOf(double Window::*field) const {
        std::vector<double> v;
        for (auto &w : windows) v.push_back(w.*field);
        return median(v);
    }
};

// The bounded search of one side: doubling from the first count (the most it may probe when a
// doubling would pass it), then four halvings of the gap between the largest count that passed and
// the smallest that did not.
class Search {
public:
    Search(int first, int most) : _first(first), _most(most) {}
    // The next count to probe; 0 when the search is over.
    int next() const {
        if (!_over.players) {
            const int n = _best.players ? std::min(_best.players * 2, _most) : _first;
            return n <= _most && n > _best.players ? n : 0;
        }
        int mid = (_best.players + _over.players) / 2;
        return _halvings < 4 && mid > _best.players && mid < _over.players ? mid : 0;
    }
    void take(const Probe &p) {
        if (_over.players) ++_halvings;
        (p.ok ? _best : _over) = p;
    }
    const Probe &best() const { return _best; }

private:
    int _first, _most;
    Probe _best, _over;
    int _halvings = 0;
};

}  // namespace

int main(int argc, char **argv) {
    int readers = argc > 1 ? atoi(argv[1]) : 1000;
    const int turns = std::max(1, argc > 2 ? atoi(argv[2]) : 3);
    const std::string figures = argc > 3 ? argv[3] : "flv,rtmp,rtsp";
    const int max_players = argc > 4 ? atoi(argv[4]) : 12000;
    auto wanted = [&](const char *name) { return figures.find(name) != std::string::npos; };
    // this process (every thread made from here on) on the last core it may use, the readers on the
    // others, in a child forked before this process grows
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cores;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &allowed)) cores.push_back(i);
    }
    if (cores.size() < 2) {
        fprintf(stderr, "needs two cores\n");
        return 1;
    }
    const int server_core = cores.back();
    cores.pop_back();
    // An RTSP player over TCP shows it is there with RTCP on the interleaved channel after its RTP
    // (a receiver report without blocks here): without it, the node ends the session after 60 s,
    // which opening thousands of players on a saturated core can take.
    const std::string rtcp_receiver_report{'$', 1, 0, 8, char(0x80), char(201), 0, 1, 0, 0, 0, 1};
    // set 0: a probe's readers; set 1: the readers added past the knee
    bench_support::ChildReaders readers_child(2,
                                              {int(std::min<size_t>(cores.size(), 4)), cores, rtcp_receiver_report});
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(server_core, &one);
    sched_setaffinity(0, sizeof(one), &one);
    fprintf(stderr, "server on core %d, readers on %zu other cores\n", server_core, cores.size());

    // 4 s of 611 kbit/s: a window of 4 s holds the whole sample, whatever its phase
    std::string sample = "/tmp/bench-fanout-" + std::to_string(getpid()) + ".h264";
    std::vector<Frame::Ptr> frames;
    for (auto &data : bench_support::h264_sample(sample, 611)) {
        frames.push_back(FrameImp::create(CodecH264, std::move(data), 0, 0, 4));
    }
    unlink(sample.c_str());
    if (frames.empty()) return 1;
    uint64_t stream_bytes = 0;
    for (auto &f : frames) stream_bytes += f->size();
    const auto window = std::chrono::milliseconds(40 * frames.size());
    fprintf(stderr, "sample: %zu frames, %.3f Mbit/s\n", frames.size(),
            stream_bytes * 8.0 / (frames.size() / 25.0) / 1e6);

    // node: one muxer fed at 25 fps on its poller, HTTP server for readers
    installOutputs();
    auto http = std::make_shared<toolkit::TcpServer>();
    http->start<HttpSession>(0, "127.0.0.1");
    auto rtsp_server = std::make_shared<toolkit::TcpServer>();
    rtsp_server->start<RtspSession>(0, "127.0.0.1");
    auto rtmp_server = std::make_shared<toolkit::TcpServer>();
    rtmp_server->start<RtmpSession>(0, "127.0.0.1");
    auto poller = toolkit::EventPollerPool::Instance().getPoller();
    MultiMediaSourceMuxer::Ptr muxer;
    size_t next = 0;
    uint64_t stamp = 0;
    poller->async([&]() {
        MediaTuple tuple;
        tuple.vhost = "__defaultVhost__";
        tuple.app = "live";
        tuple.stream = "bench";
        ProtocolOption option;
        option.enable_ts = option.enable_fmp4 = false;
        option.add_mute_audio = false;
        muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, 0, option);
        muxer->addTrack(std::make_shared<H264Track>());
        muxer->addTrackCompleted();
    });
    // paused (time stamps go on) while the baseline is measured
    std::atomic<bool> feeding{true};
    std::atomic<uint64_t> fed{0};
    auto feeder = poller->doDelayTask(40, [&]() -> uint64_t {
        if (feeding) {
            auto &f = frames[next++ % frames.size()];
            fed += f->size();
            muxer->inputFrame(FrameImp::create(CodecH264, std::string(f->data(), f->size()), stamp, stamp, 4));
        }
        stamp += 40;
        return 40;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string request = "GET /live/bench.live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    BareServer bare(frames);

    // The two sides take turns, `windows` times, each turn with its own readers only: they open,
    // get under way, are measured over one pass of the sample and close (the VM's core speed
    // changes over spells of seconds, which windows taken far apart would compare; readers of the
    // other side left open would grow what the core's caches must hold). A side passes when, in
    // its median window, the slowest reader got 90 % of the stream and the core stayed under 90 %
    // busy. A count of 0 leaves that side out.
    auto sideOn = [&](int side) {
        feeding = side == 0;
        bare.sending = side == 1;
    };
    auto due = [&](int side) { return side == 0 ? fed.load() : bare.sent(); };
    // Opens n readers of one side in one set and waits until every one is under way (a reader
    // accepted late or not at all counts as over).
    auto openSide = [&](const Protocol &proto, int side, int n, int set) {
        auto &r = readers_child;
        if (side == 0) {
            openReaders(r, cores, proto.port, proto.setup, proto.keep_alive, n, set);
        } else {
            openReaders(r, cores, bare.port(), ReaderSetup(), false, n, set);
        }
        r.mark();
        auto started = std::chrono::steady_clock::now();
        while (r.sinceMark().least[set] == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    };
    auto closeSide = [&](int side) {
        readers_child.closeAll();
        if (side == 1) bare.drop();
    };
    // One window of the side on: the bytes of every reader open, and the share of the stream the
    // slowest reader of set 0 got.
    auto measure = [&](int side) {
        auto &r = readers_child;
        r.mark();
        const uint64_t due0 = due(side);
        auto wall0 = std::chrono::steady_clock::now();
        const double base0 = bare.cpu(), all0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        std::this_thread::sleep_for(window);
        auto got = r.sinceMark();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double base = bare.cpu() - base0, all = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - all0;
        const uint64_t owed = due(side) - due0;
        const double cpu = side == 0 ? all - base : base;
        const double bytes = double(got.bytes[0] + got.bytes[1]);
        return std::pair<Window, double>{{cpu / wall, cpu > 0 ? bytes / cpu : 0},
                                         owed ? double(got.least[0]) / double(owed) : 0};
    };
    auto probe = [&](const Protocol &proto, int n_node, int n_bare, int windows) {
        std::array<Probe, 2> p;
        p[0].players = n_node;
        p[1].players = n_bare;
        std::array<std::vector<double>, 2> least;
        for (int turn = 0; turn < windows; ++turn) {
            // the order flips every turn, so that a drift of the machine's speed favours neither
            for (int side : turn % 2 ? std::array<int, 2>{1, 0} : std::array<int, 2>{0, 1}) {
                if (!p[side].players) continue;
                waitQuiet(server_core);
                sideOn(side);
                openSide(proto, side, side == 0 ? n_node : n_bare, 0);
                auto [w, slowest] = measure(side);
                p[side].windows.push_back(w);
                least[side].push_back(slowest);
                closeSide(side);
            }
        }
        sideOn(-1);
        for (int side : {0, 1}) {
            if (!p[side].players) continue;
            p[side].least = median(least[side]);
            p[side].ok = p[side].least >= 0.9 && p[side].busy() < 0.9;
            fprintf(stderr, "  %s %s %d players: slowest %.0f %%, core %.0f %% busy, %.1f MB/cpu-s%s\n", proto.name,
                    side == 0 ? "node" : "bare", p[side].players, p[side].least * 100, p[side].busy() * 100,
                    p[side].rate() / 1e6, p[side].ok ? "" : " (over)");
        }
        return p;
    };

    std::vector<double> startup;
    feeding = true;
    for (int n : {1, 100, readers}) {
        std::vector<int> held;
        for (int i = 0; i < n - 1; ++i) {
            int fd = test_support::connect_loopback(http->getPort());
            (void)!write(fd, request.data(), request.size());
            held.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        startup.push_back(lateReaderStartMs(http->getPort(), request));
        for (int fd : held) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    const Protocol protocols[] = {{"http_flv", http->getPort(), sendOnly(request), false, 0.9, 0.9},
                                  {"rtmp", rtmp_server->getPort(), rtmpPlayer(), false, 0.9, 0.9},
                                  {"rtsp_tcp", rtsp_server->getPort(), rtspPlayer(rtsp_server->getPort()), true, 0.8,
                                   0.8}};
    const char *keys[] = {"flv", "rtmp", "rtsp"};
    std::vector<std::string> results;
    char line[256];
    for (size_t i = 0; i < 3; ++i) {
        auto &proto = protocols[i];
        if (!wanted(keys[i])) continue;
        // bytes per CPU-second at `readers` readers: the median of the turns' ratios
        auto [node, base] = probe(proto, readers, readers, turns);
        std::vector<double> ratios;
        for (size_t t = 0; t < node.windows.size(); ++t) {
            if (base.windows[t].rate > 0) ratios.push_back(node.windows[t].rate / base.windows[t].rate);
        }
        snprintf(line, sizeof(line), "RESULT %s_bytes_per_cpu_second value=%.0f unit=B/cpu-s ratio=%.3f target=%.1f",
                 proto.name, node.rate(), median(ratios), proto.target_bytes);
        results.push_back(line);

        // both searches step together, so that each step probes both sides over the same span;
        // their first step is the probe above
        Search ours(readers, max_players), bare_search(readers, max_players);
        ours.take(node);
        bare_search.take(base);
        while (true) {
            const int n_node = ours.next(), n_bare = bare_search.next();
            if (!n_node && !n_bare) break;
            auto step = probe(proto, n_node, n_bare, turns);
            if (n_node) ours.take(step[0]);
            if (n_bare) bare_search.take(step[1]);
        }
        const int found = ours.best().players, bare_found = bare_search.best().players;
        snprintf(line, sizeof(line), "RESULT %s_players_per_core value=%d unit=players ratio=%.3f target=%.1f",
                 proto.name, found, bare_found ? double(found) / bare_found : 0, proto.target_players);
        results.push_back(line);
        if (found) {
            // cost per byte just past the limit against at it: the found count's readers stay open
            // while the extra tenth opens and closes beside them, a turn being one window at each
            // count, the order flipping every turn, and the figure the median of the turns' ratios
            // (the two windows of a turn lie seconds apart, so that the VM's drifting core speed
            // moves both); the bare server then takes the same counts the same way, which shows
            // what of the slope any server gets from the kernel and the machine
            const int past_knee = found + (found + 9) / 10;
            // a ratio of two windows moves with the machine's speed between them: more turns
            const int knee_turns = std::max(turns, 5);
            std::array<std::vector<double>, 2> at, past, ratios;
            for (int side : {0, 1}) {
                waitQuiet(server_core);
                sideOn(side);
                openSide(proto, side, found, 0);
                bool extra = false;
                for (int turn = 0; turn < knee_turns; ++turn) {
                    for (bool beyond : {turn % 2 == 1, turn % 2 == 0}) {
                        if (beyond && !extra) {
                            openSide(proto, side, past_knee - found, 1);
                        } else if (!beyond && extra) {
                            readers_child.closeSet(1);
                            // the closed readers' sessions end before the next window
                            std::this_thread::sleep_for(std::chrono::seconds(1));
                        }
                        extra = beyond;
                        auto w = measure(side).first;
                        (beyond ? past : at)[side].push_back(w.rate);
                        fprintf(stderr, "  %s %s %d players: core %.0f %% busy, %.1f MB/cpu-s\n", proto.name,
                                side == 0 ? "node" : "bare", beyond ? past_knee : found, w.busy * 100, w.rate / 1e6);
                    }
                    if (at[side].back() > 0) ratios[side].push_back(past[side].back() / at[side].back());
                }
                closeSide(side);
                sideOn(-1);
            }
            auto knee = [&](int side) { return median(ratios[side]); };
            snprintf(line, sizeof(line),
                     "# %s at %d and %d players: node %.1f and %.1f MB/cpu-s, bare %.1f and %.1f MB/cpu-s "
                     "(bare ratio %.3f)",
                     proto.name, found, past_knee, median(at[0]) / 1e6, median(past[0]) / 1e6,
                     median(at[1]) / 1e6, median(past[1]) / 1e6, knee(1));
            results.push_back(line);
            snprintf(line, sizeof(line), "RESULT %s_efficiency_past_knee value=%.0f unit=B/cpu-s ratio=%.3f target=1.0",
                     proto.name, median(past[0]), knee(0));
            results.push_back(line);
        }
    }
    feeder->cancel();

    for (auto &l : results) printf("%s\n", l.c_str());
    const char *names[] = {"late_reader_startup_1", "late_reader_startup_100", "late_reader_startup_n"};
    for (size_t i = 0; i < startup.size(); ++i) {
        printf("RESULT %s value=%.1f unit=ms target=100\n", names[i], startup[i]);
    }
    fflush(stdout);
    // the pollers still run the stream; leave without tearing them down
    _exit(0);
}
