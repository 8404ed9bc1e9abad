// ps-receiver: receives PS over RTP the way an upper platform does, demuxes it, and writes what came.
//
//   ps-receiver (--udp PORT | --tcp-listen PORT | --tcp-connect HOST:PORT) [--ssrc DECIMAL]
//               [--out FILE] [--digest-out FILE] [--seconds N] [--idle-exit MS]
//
// --out gets the PS byte stream (for ffprobe); --digest-out one line per frame: track letter, dts in
// ms and content digest as gb-device writes them, then the arrival in ms since the first packet and
// the frame's RTP stamp. TCP uses RFC 4571 framing. A port of 0 picks a free one. Prints
// "listening on <port>" once ready and, at the end, one line of figures:
// "received packets=N bytes=N frames=N gaps=N other_ssrc=N".

#include "CommandLine.h"
#include "FrameDigest.h"
#include "mediakit/Ps/PsDemuxer.h"
#include "mediakit/Rtp/RtpPacket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

using namespace mediakit;

namespace {

volatile std::sig_atomic_t g_stop = 0;

struct Options {
    std::string mode;  // udp, tcp-listen, tcp-connect
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    int64_t ssrc = -1;
    std::string out;
    std::string digest_out;
    double seconds = 0;
    int idle_exit_ms = 0;
};

const char *const kUsage =
    "usage: ps-receiver (--udp PORT | --tcp-listen PORT | --tcp-connect HOST:PORT) [--ssrc DECIMAL]\n"
    "  [--out FILE] [--digest-out FILE] [--seconds N] [--idle-exit MS]\n"
    "Receives PS over RTP (UDP, or TCP with RFC 4571 framing), writes the PS to --out and one line per\n"
    "frame to --digest-out: track, dts, digest, arrival ms, RTP stamp.\n";

const gbdevice::CommandLine kCommandLine("ps-receiver", kUsage);

Options parse(int argc, char **argv) {
    Options o;
    kCommandLine.parse(argc, argv, [&](const std::string &k, const std::string &v) {
        if (k == "--udp" || k == "--tcp-listen") {
            o.mode = k.substr(2);
            o.port = uint16_t(std::stoi(v));
        } else if (k == "--tcp-connect") {
            o.mode = "tcp-connect";
            auto colon = v.rfind(':');
            if (colon == std::string::npos) kCommandLine.fail("--tcp-connect needs HOST:PORT");
            o.host = v.substr(0, colon);
            o.port = uint16_t(std::stoi(v.substr(colon + 1)));
        } else if (k == "--ssrc")
            o.ssrc = std::stoll(v);
        else if (k == "--out")
            o.out = v;
        else if (k == "--digest-out")
            o.digest_out = v;
        else if (k == "--seconds")
            o.seconds = std::stod(v);
        else if (k == "--idle-exit")
            o.idle_exit_ms = std::stoi(v);
        else
            kCommandLine.fail("unknown option " + k);
    });
    if (o.mode.empty()) kCommandLine.fail("one of --udp, --tcp-listen and --tcp-connect is required");
    return o;
}

int bound(int type, uint16_t port, uint16_t *actual) {
    int fd = socket(AF_INET, type, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int size = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        kCommandLine.fail("bind failed");
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *actual = ntohs(a.sin_port);
    return fd;
}

int connected(const std::string &host, uint16_t port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        kCommandLine.fail("can not resolve");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    for (int i = 0; i < 100; ++i) {
        if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
            freeaddrinfo(res);
            return fd;
        }
        close(fd);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        usleep(100 * 1000);  // the sender may not listen yet
    }
    kCommandLine.fail("tcp connect failed");
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse(argc, argv);
    signal(SIGINT, [](int) { g_stop = 1; });
    signal(SIGTERM, [](int) { g_stop = 1; });

    std::ofstream out, digest;
    if (!o.out.empty()) out.open(o.out, std::ios::binary);
    if (!o.digest_out.empty()) digest.open(o.digest_out);

    uint16_t port = o.port;
    int listen_fd = -1, fd = -1;
    if (o.mode == "udp") {
        fd = bound(SOCK_DGRAM, o.port, &port);
    } else if (o.mode == "tcp-listen") {
        listen_fd = bound(SOCK_STREAM, o.port, &port);
    } else {
        fd = connected(o.host, o.port);
    }
    printf("listening on %u\n", port);
    fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    auto since_start = [&]() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    int64_t first_arrival = -1, last_arrival = -1;
    uint64_t packets = 0, bytes = 0, frames = 0, gaps = 0, other = 0;
    int last_seq = -1;
    std::map<uint32_t, int64_t> arrivals;  // RTP stamp -> first arrival (ms since the first packet)

    PsDemuxer demuxer;
    demuxer.setOnFrame([&](const Frame::Ptr &frame) {
        ++frames;
        if (!digest.is_open()) return;
        const uint32_t stamp = uint32_t(frame->dts() * 90);
        auto it = arrivals.find(stamp);
        const int64_t arrival = it == arrivals.end() ? -1 : it->second;
        digest << (frame->getTrackType() == TrackVideo ? 'v' : 'a') << ' ' << frame->dts() << ' ' << std::hex
               << gbdevice::frameDigest(*frame) << std::dec << ' ' << arrival << ' ' << stamp << std::endl;  // read live
    });
    auto on_rtp = [&](const char *data, size_t len) {
        RtpHeader h;
        if (!parseRtp(data, len, h)) return;
        if (o.ssrc >= 0 && h.ssrc != uint32_t(o.ssrc)) {
            ++other;
            return;
        }
        const int64_t now = since_start();
        if (first_arrival < 0) first_arrival = now;
        last_arrival = now;
        ++packets;
        bytes += len;
        if (last_seq >= 0 && uint16_t(last_seq + 1) != h.seq) ++gaps;
        last_seq = h.seq;
        arrivals.emplace(h.stamp, now - first_arrival);
        if (arrivals.size() > 4096) arrivals.erase(arrivals.begin());
        if (out.is_open()) out.write(h.payload, std::streamsize(h.payload_size));
        demuxer.input(h.payload, h.payload_size);
    };
    RtpTcpFramer framer(on_rtp);

    char buf[65536];
    while (!g_stop) {
        const int64_t now = since_start();
        if (o.seconds > 0 && now >= int64_t(o.seconds * 1000)) break;
        if (o.idle_exit_ms > 0 && last_arrival >= 0 && now - last_arrival >= o.idle_exit_ms) break;
        if (fd < 0 && listen_fd >= 0) {
            pollfd p{listen_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                fd = accept(listen_fd, nullptr, nullptr);
            }
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            if (o.mode == "udp") continue;
            break;  // the sender closed the connection
        }
        if (o.mode == "udp") {
            on_rtp(buf, size_t(n));
        } else {
            framer.input(buf, size_t(n));
        }
    }
    demuxer.flush();
    printf("received packets=%llu bytes=%llu frames=%llu gaps=%llu other_ssrc=%llu\n", (unsigned long long)packets,
           (unsigned long long)bytes, (unsigned long long)frames, (unsigned long long)gaps, (unsigned long long)other);
    return 0;
}
