// Fan-out of one ~4 Mbit/s H.264 stream to many HTTP-FLV, RTMP and RTSP/TCP readers on loopback. Readers run in a
// child process. Figures: bytes delivered per CPU-second of the node, against a bare Asio server
// that sends the same bytes to the same number of readers (ratio); start-up time of a late reader
// (request to the first key frame) at 1, 100 and N readers.
//   bench-fanout [readers=1000] [seconds=5] [figures=flv,rtmp,rtsp]
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Http/ServerOutputs.h"
#include "mediakit/Rtmp/Amf.h"
#include "mediakit/Rtmp/RtmpChunk.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "mediakit/Rtsp/RtspSession.h"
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

// Opens a reader: sends what the protocol needs before media flows. False on failure.
using ReaderSetup = std::function<bool(int fd)>;

ReaderSetup sendOnly(const std::string &request) {
    return [request](int fd) { return request.empty() || write(fd, request.data(), request.size()) == ssize_t(request.size()); };
}

// One RTSP answer (head and body) read byte by byte; the Session header is kept.
bool rtspExchange(int fd, const std::string &request, std::string *session) {
    if (write(fd, request.data(), request.size()) != ssize_t(request.size())) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (read(fd, &c, 1) != 1) return false;
        head.push_back(c);
    }
    auto len = head.find("Content-Length: ");
    size_t body = len == std::string::npos ? 0 : size_t(atoi(head.c_str() + len + 16));
    std::string rest(body, '\0');
    for (size_t got = 0; got < body;) {
        ssize_t r = read(fd, rest.data() + got, body - got);
        if (r <= 0) return false;
        got += size_t(r);
    }
    if (session) {
        auto pos = head.find("Session: ");
        if (pos == std::string::npos) return false;
        *session = head.substr(pos + 9, head.find_first_of(";\r", pos) - pos - 9);
    }
    return head.compare(0, 12, "RTSP/1.0 200") == 0;
}

ReaderSetup rtspPlayer(uint16_t port) {
    return [port](int fd) {
        std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live/bench";
        std::string session;
        return rtspExchange(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", nullptr) &&
               rtspExchange(fd, "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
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
            out += makeRtmpChunks(3, kRtmpCommandAmf0, stream_id, 0, reinterpret_cast<const uint8_t *>(enc.data().data()),
                                  enc.data().size(), 128);
        };
        AmfValue obj(AmfValue::Object);
        obj.set("app", "live").set("tcUrl", "rtmp://127.0.0.1/live");
        command({AmfValue("connect"), AmfValue(1.0), obj}, 0);
        command({AmfValue("createStream"), AmfValue(2.0), AmfValue(AmfValue::Null)}, 0);
        command({AmfValue("play"), AmfValue(3.0), AmfValue(AmfValue::Null), AmfValue("bench")}, 1);
        return write(fd, out.data(), out.size()) == ssize_t(out.size());
    };
}

// Child: n readers opened by setup; tells `out_fd` (one byte) when all are open, then counts bytes
// for `seconds` after `warmup` and writes the count of that window to `out_fd`.
void readerProcess(uint16_t port, const ReaderSetup &setup, int n, double warmup, double seconds, int out_fd) {
    std::vector<pollfd> fds;
    for (int i = 0; i < n; ++i) {
        int fd = connectTo(port);
        if (fd < 0) continue;
        if (!setup(fd)) {
            close(fd);
            continue;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    std::vector<char> buf(256 * 1024);
    uint64_t bytes = 0;
    (void)!write(out_fd, "r", 1);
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
// the CPU seconds this process spent in the same window (the readers' set-up is not in it).
std::pair<uint64_t, double> measure(uint16_t port, const ReaderSetup &setup, int n, double seconds) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {0, 0};
    const double warmup = 2.0;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        readerProcess(port, setup, n, warmup, seconds, pipefd[1]);
        _exit(0);
    }
    close(pipefd[1]);
    char ready;
    (void)!read(pipefd[0], &ready, 1);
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
    const std::string figures = argc > 3 ? argv[3] : "flv,rtmp,rtsp";
    auto wanted = [&](const char *name) { return figures.find(name) != std::string::npos; };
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
        option.enable_ts = option.enable_fmp4 = false;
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
    std::pair<uint64_t, double> flv{}, rtsp{}, rtmp{};
    if (wanted("flv")) flv = measure(http->getPort(), sendOnly(request), readers, seconds);
    if (wanted("rtsp")) {
        auto rtsp_server = std::make_shared<toolkit::TcpServer>();
        rtsp_server->start<RtspSession>(0, "127.0.0.1");
        rtsp = measure(rtsp_server->getPort(), rtspPlayer(rtsp_server->getPort()), readers, seconds);
    }
    if (wanted("rtmp")) {
        auto rtmp_server = std::make_shared<toolkit::TcpServer>();
        rtmp_server->start<RtmpSession>(0, "127.0.0.1");
        rtmp = measure(rtmp_server->getPort(), rtmpPlayer(), readers, seconds);
    }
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
    auto base = measure(port, sendOnly(""), readers, seconds);
    io.stop();
    io_thread.join();

    double base_rate = base.second > 0 ? base.first / base.second : 0;
    fprintf(stderr, "baseline: %.1f MB in %.2f cpu-s\n", base.first / 1e6, base.second);
    struct Figure {
        const char *name;
        std::pair<uint64_t, double> m;
        double target;
    };
    for (auto &f : {Figure{"http_flv", flv, 0.7}, Figure{"rtmp", rtmp, 0.7}, Figure{"rtsp_tcp", rtsp, 0.5}}) {
        if (!f.m.first) continue;
        double rate = f.m.second > 0 ? f.m.first / f.m.second : 0;
        fprintf(stderr, "%s: %.1f MB in %.2f cpu-s\n", f.name, f.m.first / 1e6, f.m.second);
        printf("RESULT %s_bytes_per_cpu_second value=%.0f unit=B/cpu-s ratio=%.3f target=%.1f\n", f.name, rate,
               base_rate > 0 ? rate / base_rate : 0, f.target);
    }
    const char *names[] = {"late_reader_startup_1", "late_reader_startup_100", "late_reader_startup_n"};
    for (size_t i = 0; i < startup.size(); ++i) {
        printf("RESULT %s value=%.1f unit=ms target=100\n", names[i], startup[i]);
    }
    fflush(stdout);
    // the pollers still run the stream; leave without tearing them down
    _exit(0);
}
