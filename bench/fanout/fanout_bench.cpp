// Fan-out of one ~4 Mbit/s H.264 stream to many HTTP-FLV readers on loopback. Readers run in a
// child process. Figures: bytes delivered per CPU-second of the node, against a bare Asio server
// that sends the same bytes to the same number of readers (ratio); start-up time of a late reader
// (request to the first key frame) at 1, 100 and N readers.
//   bench-fanout [readers=1000] [seconds=5]
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Http/ServerOutputs.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/TaskExecutor.h"

#include <boost/asio.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mediakit;
namespace asio = boost::asio;

namespace {

double cpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Child: n readers that send request and count bytes for `seconds` after `warmup`; writes the
// count of the measured window to `out_fd`.
void readerProcess(uint16_t port, const std::string &request, int n, double warmup, double seconds, int out_fd) {
    std::vector<pollfd> fds;
    for (int i = 0; i < n; ++i) {
        int fd = connectTo(port);
        if (fd < 0) continue;
        if (!request.empty()) (void)!write(fd, request.data(), request.size());
        fds.push_back({fd, POLLIN, 0});
    }
    std::vector<char> buf(256 * 1024);
    uint64_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (since() < warmup + seconds) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        bool measuring = since() >= warmup;
        for (auto &p : fds) {
            if (!(p.revents & POLLIN)) continue;
            ssize_t r = read(p.fd, buf.data(), buf.size());
            if (r > 0 && measuring) bytes += uint64_t(r);
        }
    }
    (void)!write(out_fd, &bytes, sizeof(bytes));
    for (auto &p : fds) close(p.fd);
}

// Runs readers in a child process; returns the bytes they received in the measured window and
// the CPU seconds this process spent in it.
std::pair<uint64_t, double> measure(uint16_t port, const std::string &request, int n, double seconds) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {0, 0};
    const double warmup = 2.0 + n / 500.0;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        readerProcess(port, request, n, warmup, seconds, pipefd[1]);
        _exit(0);
    }
    close(pipefd[1]);
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    double cpu0 = cpuSeconds();
    uint64_t bytes = 0;
    (void)!read(pipefd[0], &bytes, sizeof(bytes));
    double cpu = cpuSeconds() - cpu0;
    close(pipefd[0]);
    waitpid(pid, nullptr, 0);
    return {bytes, cpu};
}

std::vector<Frame::Ptr> loadFrames(const std::string &path) {
    std::vector<Frame::Ptr> frames;
    AVFormatContext *ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return frames;
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        frames.push_back(FrameImp::create(CodecH264, std::string(reinterpret_cast<char *>(pkt->data), pkt->size), 0, 0, 4));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return frames;
}

// Time from request to the first key video tag of an HTTP-FLV stream, in ms.
double lateReaderStartMs(uint16_t port, const std::string &request) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = connectTo(port);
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
        if (data.find(std::string("\x09", 1), pos) != std::string::npos && data.find(std::string("\x17\x01", 2), pos) != std::string::npos) break;
    }
    close(fd);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv) {
    int readers = argc > 1 ? atoi(argv[1]) : 1000;
    double seconds = argc > 2 ? atof(argv[2]) : 5;
    std::string sample = "/tmp/bench-fanout-" + std::to_string(getpid()) + ".h264";
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx264 "
                      "-b:v 4M -maxrate 4M -bufsize 2M -g 25 -bf 0 -f h264 " + sample;
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot make the sample with ffmpeg\n");
        return 1;
    }
    auto frames = loadFrames(sample);
    unlink(sample.c_str());
    if (frames.empty()) return 1;
    uint64_t stream_bytes = 0;
    for (auto &f : frames) stream_bytes += f->size();
    fprintf(stderr, "sample: %zu frames, %.2f Mbit/s\n", frames.size(), stream_bytes * 8.0 / (frames.size() / 25.0) / 1e6);

    // node: one muxer fed at 25 fps on its poller, HTTP server for readers
    installServerOutputs();
    auto http = std::make_shared<toolkit::TcpServer>();
    http->start<HttpSession>(0, "127.0.0.1");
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
        option.enable_rtsp = option.enable_ts = option.enable_fmp4 = false;
        option.add_mute_audio = false;
        muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, 0, option);
        muxer->addTrack(std::make_shared<H264Track>());
        muxer->addTrackCompleted();
    });
    auto feeder = poller->doDelayTask(40, [&]() -> uint64_t {
        auto &f = frames[next++ % frames.size()];
        muxer->inputFrame(FrameImp::create(CodecH264, std::string(f->data(), f->size()), stamp, stamp, 4));
        stamp += 40;
        return 40;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string request = "GET /live/bench.live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    std::vector<double> startup;
    for (int n : {1, 100, readers}) {
        std::vector<int> held;
        for (int i = 0; i < n - 1; ++i) {
            int fd = connectTo(http->getPort());
            (void)!write(fd, request.data(), request.size());
            held.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        startup.push_back(lateReaderStartMs(http->getPort(), request));
        for (int fd : held) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    auto node = measure(http->getPort(), request, readers, seconds);
    feeder->cancel();
    http.reset();

    // baseline: a bare Asio server writing the same frames to the same readers, one write per frame
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = acceptor.local_endpoint().port();
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks;
    std::function<void()> accept = [&]() {
        acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (!ec) socks.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
            accept();
        });
    };
    accept();
    asio::steady_timer timer(io);
    size_t bnext = 0;
    std::function<void()> tick = [&]() {
        auto f = frames[bnext++ % frames.size()];
        for (auto &s : socks) {
            asio::async_write(*s, asio::buffer(f->data(), f->size()), [f, s](boost::system::error_code, size_t) {});
        }
        timer.expires_after(std::chrono::milliseconds(40));
        timer.async_wait([&](boost::system::error_code ec) {
            if (!ec) tick();
        });
    };
    tick();
    std::thread io_thread([&]() { io.run(); });
    auto base = measure(port, "", readers, seconds);
    io.stop();
    io_thread.join();

    double node_rate = node.second > 0 ? node.first / node.second : 0;
    double base_rate = base.second > 0 ? base.first / base.second : 0;
    fprintf(stderr, "node: %.1f MB in %.2f cpu-s; baseline: %.1f MB in %.2f cpu-s\n", node.first / 1e6, node.second,
            base.first / 1e6, base.second);
    printf("RESULT http_flv_bytes_per_cpu_second value=%.0f unit=B/cpu-s ratio=%.3f target=0.7\n", node_rate,
           base_rate > 0 ? node_rate / base_rate : 0);
    const char *names[] = {"late_reader_startup_1", "late_reader_startup_100", "late_reader_startup_n"};
    for (size_t i = 0; i < startup.size(); ++i) {
        printf("RESULT %s value=%.1f unit=ms target=100\n", names[i], startup[i]);
    }
    fflush(stdout);
    // the pollers still run the stream; leave without tearing them down
    _exit(0);
}
