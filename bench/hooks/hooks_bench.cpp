// What the play hook adds to the start of a play: HTTP-FLV requests over [::1] (not local, so the
// hook is asked) to a stream that ffmpeg pushes, timed from the request to the first byte of the
// answer, with hook.on_play answered at once by a loopback stand-in and with the hooks off, the two
// alternating in one run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/WebApi/WebApi.h"
#include "media/WebHook/WebHook.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "support/child_process.h"
#include "support/node/hook_service.h"
#include "support/wait.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace {

// Rounds per mode: the main loop makes kRounds * 2 = 600 requests, 300 with the hook and 300
// without. With 300 samples the p99 is the sorted element at index 297, so two samples lie above
// it.
constexpr int kRounds = 300;

// The value is stored before the reload event goes out, so a listener that re-reads the
// configuration on that event finds the new value.
void setConfig(const std::string& key, const std::string& value) {
    toolkit::mINI::Instance().set(key, value);
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
}

// Milliseconds from sending the request to the first byte back; negative on failure.
double firstByteMs(uint16_t port, const std::string& request) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(port);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Bounds the blocking recv to five seconds; a server that never answers then makes recv fail
    // instead of hanging the run.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    // The clock starts after connect has returned, so the TCP handshake is not part of the figure.
    const auto start = std::chrono::steady_clock::now();
    char byte = 0;
    // recv runs only if the whole request was handed to the kernel; a connection closed without an
    // answer gives 0 and counts as a failure.
    const bool ok = send(fd, request.data(), request.size(), 0) == ssize_t(request.size()) && recv(fd, &byte, 1, 0) == 1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    // An HTTP/1.1 answer starts with "HTTP", so any other first byte is a failure too.
    return ok && byte == 'H' ? ms : -1;
}

// Takes a copy, so sorting leaves the caller's samples in their order. The list must not be empty.
// For 300 values p = 50 picks index 150, and p = 100 would give 300, which the min brings back to
// 299.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    return values[at];
}

}  // namespace

int main() {
    mediakit::installOutputs();
    auto rtmp = std::make_shared<toolkit::TcpServer>();
    auto http = std::make_shared<toolkit::TcpServer>();
    // Port 0 lets the system choose a free port; getPort() supplies it to the ffmpeg URL and the
    // requests.
    rtmp->start<mediakit::RtmpSession>(0, "::");
    http->start<mediakit::HttpSession>(0, "::");
    test_support::HookService service;
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"api.apiDebug", "0"}, {Hook::kRetry, "0"}, {Hook::kOnPlay, service.url("/index/hook/on_play")}}) {
        setConfig(key, value);
    }
    installWebApi();
    installWebHook();

    const auto out_dir = std::filesystem::temp_directory_path().string();
    test_support::ChildProcess ffmpeg(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
         "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp->getPort()) + "/live/bench"},
        out_dir);
    // Requests start only once the pushed stream is registered, otherwise the first samples would
    // include its start-up.
    if (!test_support::wait_until(
            [] { return mediakit::MediaSource::find("rtmp", mediakit::kDefaultVhost, "live", "bench") != nullptr; },
            20000)) {
        std::fprintf(stderr, "the pushed stream did not come up\n");
        return 1;
    }
    const std::string request = "GET /live/bench.live.flv HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
    std::vector<double> hooked, bare;
    // Even rounds run with the hook and odd ones without, so slow drift in machine load falls on
    // both sample sets alike.
    for (int round = 0; round < kRounds * 2; ++round) {
        const bool with_hook = round % 2 == 0;
        // Switched before firstByteMs starts its clock, so the reload is not timed.
        setConfig(Hook::kEnable, with_hook ? "1" : "0");
        const double ms = firstByteMs(http->getPort(), request);
        if (ms < 0) {
            std::fprintf(stderr, "request %d failed\n", round);
            return 1;
        }
        (with_hook ? hooked : bare).push_back(ms);
    }
    // Checks that the two modes really differed: the service must have seen exactly one call per
    // hooked request, 300 in all, and none from the bare ones.
    const size_t asked = service.callsTo("/index/hook/on_play").size();
    if (asked != hooked.size()) {
        std::fprintf(stderr, "the hook was asked %zu times, not %zu\n", asked, hooked.size());
        return 1;
    }
    teardownWebHook();
    teardownWebApi();

    const double median_hooked = percentile(hooked, 50), median_bare = percentile(bare, 50);
    const double p99_hooked = percentile(hooked, 99), p99_bare = percentile(bare, 99);
    std::printf("first byte with the hook: median %.3f ms, p99 %.3f ms; without: median %.3f ms, p99 %.3f ms\n",
                median_hooked, p99_hooked, median_bare, p99_bare);
    // With medians of 1.5 ms and 1.0 ms this prints value=0.500 and ratio=1.500.
    std::printf("RESULT hook_play_start_added_ms value=%.3f unit=ms ratio=%.3f target=5\n", median_hooked - median_bare,
                median_hooked / median_bare);
    // This is the difference between the two p99 figures, not the p99 of per-round differences.
    std::printf("RESULT hook_play_start_added_p99_ms value=%.3f unit=ms ratio=%.3f target=20\n", p99_hooked - p99_bare,
                p99_hooked / p99_bare);
    return 0;
}
