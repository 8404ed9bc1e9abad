// bench-ingest [streams=50] [loops=4]
//  1. PS demux throughput on a 4 Mbit/s H.264 + AAC stream cut into RTP-sized pieces, against
//     memcpy of the same bytes in the same run (target: at least 0.2 of memcpy).
//  2. N gb-device processes each send that stream in real time over UDP to N receive ports of this
//     process, which runs the node's default outputs (protocol.* defaults with the server outputs
//     installed: RTMP, RTSP, TS and fMP4 muxed for every stream, HLS/MP4/archive off). Figure:
//     streams per CPU core of this process, stream seconds / CPU seconds over the steady window
//     (from when every stream has had a whole loop of the input until the first sender ends; sender
//     start-up and the first fill of every cache and of the heap do not count); the ratio is the share of streams that
//     arrived without losing a frame over the whole run (target: 300 streams per core with all
//     streams lossless).
//  3. The limit of 2: the same senders, run again, to N plain UDP sockets of one thread that does
//     nothing but epoll and recvmmsg into preallocated buffers. Figure: the streams per core of 2
//     against that loop's streams per core (its thread's CPU seconds over the same kind of window).

#include "MediaReader.h"
#include "support/net.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Outputs.h"
#include "mediakit/Ps/PsDemuxer.h"
#include "mediakit/Ps/PsMuxer.h"
#include "mediakit/Common/RingOutput.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Rtp/RtpServer.h"
#include "mediakit/Util/BufferPool.h"
#include "support/child_process.h"
#include "toolkit/Util/mini.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace mediakit;

namespace {

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// times a thread of this process went to sleep and was woken again
long wakeUps() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string makeFixture() {
    std::string path = "/tmp/bench-ingest-4m.ts";
    if (access(path.c_str(), R_OK) != 0) {
        std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i 'testsrc2=size=1280x720:rate=25,noise=alls=20:allf=t' "
                          "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 10 -c:v libx264 -preset ultrafast "
                          "-b:v 4M -maxrate 4M -bufsize 4M -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 -f mpegts " +
                          path;
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "ffmpeg failed\n");
            exit(1);
        }
    }
    return path;
}

// Counts the pictures that reach a stream's RTMP output and hands everything on to that output.
class CountOutput : public ProtocolOutput {
public:
    using Counter = std::shared_ptr<std::atomic<size_t>>;
    static std::mutex mtx;
    static std::map<std::string, Counter> video;

    CountOutput(const std::string &id, ProtocolOutput::Ptr inner) : _inner(std::move(inner)) {
        std::lock_guard<std::mutex> lck(mtx);
        auto &c = video[id];
        if (!c) {
            c = std::make_shared<std::atomic<size_t>>(0);
        }
        _count = c;
    }
    bool addTrack(const Track::Ptr &t) override { return _inner->addTrack(t); }
    void addTrackCompleted() override { _inner->addTrackCompleted(); }
    void resetTracks() override { _inner->resetTracks(); }
    bool inputFrame(const Frame::Ptr &f) override {
        if (f->getTrackType() == TrackVideo) {
            ++*_count;
        }
        return _inner->inputFrame(f);
    }
    void setListener(const std::weak_ptr<MediaSourceEvent> &l) override { _inner->setListener(l); }
    int readerCount() override { return _inner->readerCount(); }
    bool isEnabled() override { return _inner->isEnabled(); }

private:
    ProtocolOutput::Ptr _inner;
    Counter _count;
};
std::mutex CountOutput::mtx;
std::map<std::string, CountOutput::Counter> CountOutput::video;

// N UDP sockets read by one thread: epoll, then recvmmsg into preallocated buffers until empty.
class BareReceiveLoop {
public:
    explicit BareReceiveLoop(size_t n) : _fds(n), _ports(n), _packets(n) {
        _epoll = epoll_create1(0);
        for (size_t i = 0; i < n; ++i) {
            _fds[i] = test_support::bound_socket(SOCK_DGRAM, &_ports[i]);
            int size = 4 << 20;
            setsockopt(_fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(_epoll, EPOLL_CTL_ADD, _fds[i], &ev);
        }
        _thread = std::thread([this] { run(); });
        pthread_getcpuclockid(_thread.native_handle(), &_clock);
    }
    ~BareReceiveLoop() {
        _stop = true;
        _thread.join();
        for (int fd : _fds) close(fd);
        close(_epoll);
    }
    uint16_t port(size_t i) const { return _ports[i]; }
    size_t socketsWithPackets() const {
        return size_t(std::count_if(_packets.begin(), _packets.end(), [](auto &p) { return p.load() > 0; }));
    }
    uint64_t packets() const {
        uint64_t sum = 0;
        for (auto &p : _packets) sum += p.load();
        return sum;
    }
    double cpuSeconds() const {
        timespec ts{};
        clock_gettime(_clock, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }

private:
    void run() {
        constexpr size_t kBatch = 64, kSize = 2048;
        std::vector<char> buffers(kBatch * kSize);
        std::vector<iovec> iov(kBatch);
        std::vector<mmsghdr> msgs(kBatch);
        for (size_t b = 0; b < kBatch; ++b) {
            iov[b] = {buffers.data() + b * kSize, kSize};
            msgs[b].msg_hdr.msg_iov = &iov[b];
            msgs[b].msg_hdr.msg_iovlen = 1;
        }
        epoll_event events[256];
        while (!_stop) {
            int n = epoll_wait(_epoll, events, 256, 100);
            for (int e = 0; e < n; ++e) {
                const size_t i = events[e].data.u64;
                int got;
                while ((got = recvmmsg(_fds[i], msgs.data(), kBatch, MSG_DONTWAIT, nullptr)) > 0) {
                    _packets[i].fetch_add(uint64_t(got), std::memory_order_relaxed);
                }
            }
        }
    }

    std::vector<int> _fds;
    std::vector<uint16_t> _ports;
    std::vector<std::atomic<uint64_t>> _packets;
    int _epoll = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    clockid_t _clock{};
};

} // namespace

int main(int argc, char **argv) {
    keepFreedHeapMemory(); // as the node does
    size_t streams = argc > 1 ? size_t(atoi(argv[1])) : 50;
    int loops = argc > 2 ? std::max(2, atoi(argv[2])) : 4;
    auto fixture = makeFixture();

    // 1. demux throughput
    gbdevice::MediaReader reader(fixture);
    PsMuxer mux;
    for (auto c : reader.codecs()) {
        mux.addTrack(makeTrack(c));
    }
    std::string ps;
    size_t video_frames = 0;
    uint64_t first_dts = 0, last_dts = 0;
    mux.setOnWrite([&](const char *d, size_t n, uint64_t, bool) { ps.append(d, n); });
    while (auto f = reader.next()) {
        if (mux.inputFrame(f) && f->getTrackType() == TrackVideo) {
            first_dts = video_frames++ ? first_dts : f->dts();
            last_dts = f->dts();
        }
    }
    double stream_s = video_frames > 1 ? double(last_dts - first_dts) * video_frames / (video_frames - 1) / 1000 : 0;
    // 2 GB each side: long enough that the first rounds' allocations and a busy machine's moments
    // do not decide the figure
    const int rounds = 400;
    const size_t chunk = 1400;
    size_t frames_out = 0;
    double t0 = now();
    for (int r = 0; r < rounds; ++r) {
        PsDemuxer demuxer;
        demuxer.setOnFrame([&](const Frame::Ptr &) { ++frames_out; });
        for (size_t pos = 0; pos < ps.size(); pos += chunk) {
            demuxer.input(ps.data() + pos, std::min(chunk, ps.size() - pos));
        }
    }
    double demux_s = now() - t0;
    std::string dst(ps.size(), '\0');
    t0 = now();
    for (int r = 0; r < rounds; ++r) {
        for (size_t pos = 0; pos < ps.size(); pos += chunk) {
            memcpy(&dst[pos], ps.data() + pos, std::min(chunk, ps.size() - pos));
        }
        asm volatile("" : : "r"(dst.data()) : "memory");
    }
    double copy_s = now() - t0;
    double mb = double(ps.size()) * rounds / 1e6;
    printf("ps bytes %zu, bitrate %.2f Mbit/s, frames out %zu\n", ps.size(), double(ps.size()) * 8 / 10 / 1e6, frames_out);
    printf("RESULT ps_demux_throughput value=%.1f unit=MB/s ratio=%.3f target=0.2\n", mb / demux_s, copy_s / demux_s);
    fflush(stdout);

    // 2. streams over UDP into this process
    installOutputs();
    MultiMediaSourceMuxer::registerOutput("rtmp", [](const MediaTuple &t, const ProtocolOption &option, float) {
        return std::make_shared<CountOutput>(
            t.stream, std::make_shared<RingOutput<FlvPacket::Ptr>>("rtmp", t, option, std::make_unique<FlvFormat>()));
    });
    ProtocolOption defaults;
    printf("outputs: rtmp %d, rtsp %d, ts %d, fmp4 %d, hls %d, mp4 %d, archive %d; on demand: rtmp %d, rtsp %d, ts %d, "
           "fmp4 %d, hls %d\n",
           defaults.enable_rtmp, defaults.enable_rtsp, defaults.enable_ts, defaults.enable_fmp4, defaults.enable_hls,
           defaults.enable_mp4, defaults.enable_ky, defaults.rtmp_demand, defaults.rtsp_demand, defaults.ts_demand,
           defaults.fmp4_demand, defaults.hls_demand);
    // ports of our own: other processes on this machine may re-use ports of the default range
    toolkit::mINI::Instance().set(RtpProxy::kPortRange, "47000-48999");
    // hundreds of senders starting at once can take longer than the no-data time-out
    toolkit::mINI::Instance().set(RtpProxy::kTimeoutSec, "120");
    std::vector<RtpServer::Ptr> servers;
    for (size_t i = 0; i < streams; ++i) {
        auto s = std::make_shared<RtpServer>();
        s->start(0, "bench" + std::to_string(i), RtpServer::NONE, "::", true, 0);
        servers.push_back(s);
    }
    auto pictures = [&](size_t i) -> size_t {
        std::lock_guard<std::mutex> lck(CountOutput::mtx);
        auto it = CountOutput::video.find("bench" + std::to_string(i));
        return it != CountOutput::video.end() ? it->second->load() : 0;
    };
    // senders are spawned (not forked from this big process) so their start costs us nothing
    std::vector<pid_t> devices;
    for (size_t i = 0; i < streams; ++i) {
        std::vector<std::string> args = {GB_DEVICE, "--input", fixture, "--speed", "1", "--loop", std::to_string(loops), "--ssrc", std::to_string(1000 + i),
                                         "--port", std::to_string(servers[i]->getPort())};
        pid_t pid = test_support::spawn_process(args, "/dev/null");
        if (pid > 0) {
            devices.push_back(pid);
        }
    }
    auto allPictures = [&] {
        size_t sum = 0;
        for (size_t i = 0; i < streams; ++i) sum += pictures(i);
        return sum;
    };
    // warm-up: every stream has run a whole loop of the input (its caches and the heap are full)
    auto fewest = [&] {
        size_t least = SIZE_MAX;
        for (size_t i = 0; i < streams; ++i) least = std::min(least, pictures(i));
        return least;
    };
    for (double until = now() + 90; fewest() < video_frames && now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double wall0 = now(), cpu0 = cpuSeconds();
    long wake_ups0 = wakeUps();
    size_t pictures0 = allPictures();
    // the window ends when the first sender is done
    int status;
    pid_t first_done = wait(&status);
    double wall = now() - wall0, cpu = cpuSeconds() - cpu0;
    long wake_ups = wakeUps() - wake_ups0;
    size_t in_window = allPictures() - pictures0;
    for (auto pid : devices) {
        if (pid != first_done) waitpid(pid, &status, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t lossless = 0;
    size_t sent = video_frames * size_t(loops);
    for (size_t i = 0; i < streams; ++i) {
        // the last pictures wait for next ones that never come (demuxer and track hold one each)
        auto got = pictures(i);
        lossless += got + 2 >= sent;
        if (i < 3) {
            printf("stream %zu: %zu of %zu pictures\n", i, got, sent);
        }
    }
    double stream_seconds = double(in_window) * stream_s / double(video_frames);
    double per_core = cpu > 0 ? stream_seconds / cpu : 0;
    printf("streams %zu, lossless %zu; steady window %.1f s: %.0f stream seconds, cpu %.2f s (%.3f cores), %.0f wake-ups/s\n",
           streams, lossless, wall, stream_seconds, cpu, cpu / wall, double(wake_ups) / wall);
    printf("RESULT ingest_streams_per_core value=%.0f unit=streams ratio=%.3f target=300\n", per_core,
           double(lossless) / double(streams));
    fflush(stdout);
    servers.clear();

    // 3. the same senders to the bare loop; the window runs from a second after every socket has
    // packets until the first sender is done
    BareReceiveLoop bare(streams);
    devices.clear();
    for (size_t i = 0; i < streams; ++i) {
        pid_t pid = test_support::spawn_process({GB_DEVICE, "--input", fixture, "--speed", "1", "--loop", "2", "--ssrc",
                                                 std::to_string(1000 + i), "--port", std::to_string(bare.port(i))},
                                                "/dev/null");
        if (pid > 0) devices.push_back(pid);
    }
    for (double until = now() + 90; bare.socketsWithPackets() < streams && now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double bare_wall0 = now(), bare_cpu0 = bare.cpuSeconds();
    uint64_t packets0 = bare.packets();
    first_done = wait(&status);
    double bare_wall = now() - bare_wall0, bare_cpu = bare.cpuSeconds() - bare_cpu0;
    uint64_t bare_packets = bare.packets() - packets0;
    for (auto pid : devices) {
        if (pid != first_done) waitpid(pid, &status, 0);
    }
    // every stream runs through the whole window
    double bare_per_core = bare_cpu > 0 ? double(streams) * bare_wall / bare_cpu : 0;
    printf("bare receive loop: window %.1f s, %.0f packets/s, cpu %.3f s, %.0f streams per core\n", bare_wall,
           double(bare_packets) / bare_wall, bare_cpu, bare_per_core);
    printf("RESULT ingest_vs_receive_loop value=%.0f unit=streams ratio=%.3f target=0.3\n", per_core,
           bare_per_core > 0 ? per_core / bare_per_core : 0);
    return 0;
}
