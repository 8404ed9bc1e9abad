// Fan-out of one ~4 Mbit/s H.264 stream to many HTTP-FLV, RTMP and RTSP/TCP readers on loopback. Readers run in a
// child process. Figures: bytes delivered per CPU-second of the node, against a bare Asio server
// that sends the same frames at the same rate to the same number of readers, the two taking turns
// in short windows so that both see the same machine (ratio); start-up time of a late reader
// (request to the first key frame) at 1, 100 and N readers.
//   bench-fanout [readers=1000] [seconds=5] [figures=flv,rtmp,rtsp]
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
#include <chrono>
#include <cstdio>
#include <future>
#include <netinet/in.h>
#include <pthread.h>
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

// Bytes and CPU seconds of one side of a comparison.
struct Run {
    uint64_t bytes = 0;
    double cpu = 0;
};

// n readers of the node opened by setup (set 0) and n readers of the baseline (set 1).
std::vector<bench_support::ChildReaders::Reader> openReaders(uint16_t node_port, const ReaderSetup &setup,
                                                             uint16_t base_port, int n) {
    std::vector<bench_support::ChildReaders::Reader> readers;
    for (int which : {0, 1}) {
        for (int i = 0; i < n; ++i) {
            int fd = test_support::connect_loopback(which == 0 ? node_port : base_port);
            if (fd < 0) continue;
            if (which == 0 && !setup(fd)) {
                close(fd);
                continue;
            }
            readers.push_back({fd, which});
        }
    }
    return readers;
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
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
    std::vector<Frame::Ptr> frames;
    for (auto &data : bench_support::h264_sample(sample, 4000)) {
        frames.push_back(FrameImp::create(CodecH264, std::move(data), 0, 0, 4));
    }
    unlink(sample.c_str());
    if (frames.empty()) return 1;
    uint64_t stream_bytes = 0;
    for (auto &f : frames) stream_bytes += f->size();
    fprintf(stderr, "sample: %zu frames, %.2f Mbit/s\n", frames.size(), stream_bytes * 8.0 / (frames.size() / 25.0) / 1e6);

    // node: one muxer fed at 25 fps on its poller, HTTP server for readers
    installOutputs();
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
    // paused (time stamps go on) while the baseline is measured
    std::atomic<bool> feeding{true};
    auto feeder = poller->doDelayTask(40, [&]() -> uint64_t {
        if (feeding) {
            auto &f = frames[next++ % frames.size()];
            muxer->inputFrame(FrameImp::create(CodecH264, std::string(f->data(), f->size()), stamp, stamp, 4));
        }
        stamp += 40;
        return 40;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string request = "GET /live/bench.live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    // baseline: a bare Asio server on one thread writing the same frames to its readers, one write
    // per frame per reader every 40 ms while sending is on; its readers are dropped after each figure
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t base_port = acceptor.local_endpoint().port();
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks;
    std::function<void()> accept = [&]() {
        acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (!ec) socks.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
            accept();
        });
    };
    accept();
    asio::steady_timer timer(io, std::chrono::milliseconds(40));
    size_t bnext = 0;
    std::atomic<bool> sending{false};
    std::function<void()> tick = [&]() {
        auto f = frames[bnext++ % frames.size()];
        for (size_t i = 0; sending && i < socks.size(); ++i) {
            auto &s = socks[i];
            asio::async_write(*s, asio::buffer(f->data(), f->size()), [f, s](boost::system::error_code, size_t) {});
        }
        // keeps the source's rate however long the writes took
        timer.expires_at(timer.expiry() + std::chrono::milliseconds(40));
        timer.async_wait([&](boost::system::error_code ec) {
            if (!ec) tick();
        });
    };
    timer.async_wait([&](boost::system::error_code ec) {
        if (!ec) tick();
    });
    clockid_t base_clock{};
    std::thread io_thread([&]() { io.run(); });
    pthread_getcpuclockid(io_thread.native_handle(), &base_clock);
    // One figure: node and baseline take turns in short windows over the same time span, so that
    // both see the same machine; each side sums its windows.
    auto compare = [&](uint16_t node_port, const ReaderSetup &setup) {
        constexpr int kTurns = 4;
        const auto settle = std::chrono::milliseconds(300);
        const auto window = std::chrono::duration<double>(seconds / kTurns);
        std::pair<Run, Run> result;
        {
            bench_support::ChildReaders r(2, [&] { return openReaders(node_port, setup, base_port, readers); });
            std::this_thread::sleep_for(std::chrono::seconds(2));
            for (int turn = 0; turn < kTurns; ++turn) {
                for (bool node : {true, false}) {
                    feeding = node;
                    sending = !node;
                    std::this_thread::sleep_for(settle);
                    clockid_t clock = node ? CLOCK_PROCESS_CPUTIME_ID : base_clock;
                    auto got0 = r.received();
                    double cpu0 = cpuSeconds(clock);
                    std::this_thread::sleep_for(window);
                    auto got1 = r.received();
                    auto &run = node ? result.first : result.second;
                    run.cpu += cpuSeconds(clock) - cpu0;
                    const size_t set = node ? 0 : 1;
                    run.bytes += got1[set] - got0[set];
                }
            }
        }
        feeding = true;
        sending = false;
        std::promise<void> dropped;
        asio::post(io, [&]() {
            socks.clear();
            dropped.set_value();
        });
        dropped.get_future().wait();
        return result;
    };

    std::vector<double> startup;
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
    std::pair<Run, Run> flv{}, rtsp{}, rtmp{};
    if (wanted("flv")) flv = compare(http->getPort(), sendOnly(request));
    if (wanted("rtsp")) {
        auto rtsp_server = std::make_shared<toolkit::TcpServer>();
        rtsp_server->start<RtspSession>(0, "127.0.0.1");
        rtsp = compare(rtsp_server->getPort(), rtspPlayer(rtsp_server->getPort()));
    }
    if (wanted("rtmp")) {
        auto rtmp_server = std::make_shared<toolkit::TcpServer>();
        rtmp_server->start<RtmpSession>(0, "127.0.0.1");
        rtmp = compare(rtmp_server->getPort(), rtmpPlayer());
    }
    feeder->cancel();
    http.reset();
    io.stop();
    io_thread.join();

    struct Figure {
        const char *name;
        std::pair<Run, Run> m;
        double target;
    };
    for (auto &f : {Figure{"http_flv", flv, 0.7}, Figure{"rtmp", rtmp, 0.7}, Figure{"rtsp_tcp", rtsp, 0.5}}) {
        auto &[node, base] = f.m;
        if (!node.bytes) continue;
        double rate = node.cpu > 0 ? node.bytes / node.cpu : 0;
        double base_rate = base.cpu > 0 ? base.bytes / base.cpu : 0;
        fprintf(stderr, "%s: %.1f MB in %.2f cpu-s; baseline: %.1f MB in %.2f cpu-s\n", f.name, node.bytes / 1e6, node.cpu,
                base.bytes / 1e6, base.cpu);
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
