// Device-call set-up over real SIP on loopback: INVITE -> 200 with the offer (RTP port opened) -> ACK,
// against a plain UDP request/answer round trip measured in the same run.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "config/flags.h"
#include "gbs/GbsServiceImpl.h"
#include "gbs/GbsSipServer.h"
#include "media/MediaManager.h"
#include "sip/GbsSipStack.h"
#include "sip_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 400;
constexpr int kRoundTrips = 4000;

int free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Round trips per second of a UDP echo thread on loopback.
double udp_round_trip_rate() {
    const int port = free_udp_port();
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    std::thread echo([server] {
        char buf[2048];
        for (int i = 0; i < kRoundTrips; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) sendto(server, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    std::string msg(600, 'x');
    char buf[2048];
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        sendto(client, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        recv(client, buf, sizeof(buf), 0);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    echo.join();
    close(client);
    close(server);
    return kRoundTrips / secs;
}

}  // namespace

int main() {
    char dir[] = "/tmp/bench-calls-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    FLAGS_config = std::string(dir) + "/";
    FLAGS_media_http_port = 0;
    FLAGS_media_rtmp_port = 0;
    FLAGS_media_rtsp_port = 0;
    FLAGS_ip = "127.0.0.2";
    const int sip_port = free_udp_port();
    if (!SingleT<MediaManager>::constructor()->init().ok() || !SingleT<GbsServiceImpl>::constructor()->init().ok() ||
        !SingleT<GbsSipStack>::constructor()->init().ok()) {
        return 1;
    }
    qv::media::SipConfig sip;
    sip.set_id("34020000002000000002");
    sip.set_realm("3402000000");
    sip.set_ip("127.0.0.2");
    sip.set_port(sip_port);
    if (!SingleT<GbsSipServer>::constructor()->init(sip).ok()) return 1;

    const double baseline = udp_round_trip_rate();

    sip_test::SipClient c(sip_port);
    std::vector<double> setup_ms;
    int failed = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        const std::string id = "bench" + std::to_string(i);
        std::string channel = std::to_string(i);
        channel = "3402000000131" + std::string(7 - channel.size(), '0') + channel;
        const auto t0 = Clock::now();
        c.send(sip_test::invite(c, id, "Subject: " + channel + ":0100000001,x:0\r\nStream-ID: stream:34020000001320000001:" +
                                           channel + "\r\n"));
        const std::string ok = c.wait_for("SIP/2.0 200", std::chrono::seconds(5));
        if (ok.empty()) {
            ++failed;
            continue;
        }
        setup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        c.send(sip_test::in_dialog(c, "ACK", 1, id, sip_test::to_tag(ok)));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t held = SingleT<GbsSipServer>::constructor()->media_call_count();
    SingleT<GbsSipServer>::constructor()->close_all_calls();

    std::sort(setup_ms.begin(), setup_ms.end());
    const double rate = static_cast<double>(setup_ms.size()) / secs;
    const double median = setup_ms.empty() ? 0 : setup_ms[setup_ms.size() / 2];
    const double p99 = setup_ms.empty() ? 0 : setup_ms[std::min(setup_ms.size() - 1, setup_ms.size() * 99 / 100)];
    std::printf("calls %d, failed %d, held %zu, udp round trips/s %.0f\n", kCalls, failed, held, baseline);
    std::printf("RESULT call_setup_rate value=%.1f unit=calls/s ratio=%.4f\n", rate, rate / baseline);
    std::printf("RESULT call_setup_median value=%.3f unit=ms ratio=%.2f\n", median, median / (1000.0 / baseline));
    std::printf("RESULT call_setup_p99 value=%.3f unit=ms ratio=%.2f\n", p99, p99 / (1000.0 / baseline));

    SingleT<GbsSipServer>::constructor()->release();
    SingleT<GbsSipStack>::constructor()->release();
    SingleT<MediaManager>::constructor()->release();
    SingleT<GbsServiceImpl>::constructor()->release();
    return failed == 0 ? 0 : 1;
}
