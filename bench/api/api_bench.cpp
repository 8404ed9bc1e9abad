// getMediaList of the HTTP API over 10, 100 and 1,000 synthetic sources, keep-alive loopback
// clients, against a bare Boost.Beast server in the same run that answers a prebuilt body of the
// same size. Both servers run on the first half of the cores, the clients on the other half; they
// take turns, three windows each, and the medians are compared.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/beast_baseline.h"
#include "bench/support/keep_alive_client.h"
#include "media/WebApi/WebApi.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Util/BufferPool.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace {

constexpr int kClients = 4;
constexpr auto kRunTime = std::chrono::milliseconds(2000);
constexpr int kWindows = 3;

// A registered source with a video and an audio track, as a device stream has.
class SyntheticSource : public mediakit::MediaSource {
public:
    explicit SyntheticSource(int i)
        : mediakit::MediaSource("rtsp", mediakit::MediaTuple{mediakit::kDefaultVhost, "bench",
                                                            "34020000001320000001_" + std::to_string(i), ""}) {}
    int readerCount() override { return 1; }
    void forEachTrack(bool, const mediakit::TrackVisitor& visit) const override {
        for (const auto& track : _tracks) visit(track);
    }

private:
    std::vector<mediakit::Track::Ptr> _tracks{mediakit::makeTrack(mediakit::CodecH264),
                                              mediakit::makeTrack(mediakit::CodecG711A, 8000, 1, 16)};
};

// One keep-alive connection that sends a request and reads its whole answer.
class Client {
public:
    explicit Client(int port) : _fd(bench_support::connect_nodelay(port)) {}
    ~Client() { ::close(_fd); }
    // The body of one answer, "" on failure.
    std::string get(const std::string& request) {
        std::string body;
        return bench_support::http_exchange(_fd, request, _buf, &body) ? body : "";
    }

private:
    int _fd = -1;
    std::string _buf;
};

// The first half of the cores (the servers'), or the other half (the clients').
cpu_set_t halfOfCores(bool first) {
    const long cores = std::max(2L, sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t set;
    CPU_ZERO(&set);
    for (long i = first ? 0 : cores / 2; i < (first ? cores / 2 : cores); ++i) CPU_SET(i, &set);
    return set;
}

// Requests per second of kClients keep-alive clients over kRunTime; exits on a failed request.
double measure(int port, const std::string& request, size_t expect_size) {
    std::atomic<uint64_t> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            const cpu_set_t cores = halfOfCores(false);
            sched_setaffinity(0, sizeof(cores), &cores);
            Client client(port);
            while (std::chrono::steady_clock::now() - start < kRunTime) {
                const auto body = client.get(request);
                // Two answers differ by a few bytes per source (figures that move).
                const size_t slack = 64 + expect_size / 50;
                if (body.size() + slack < expect_size || body.size() > expect_size + slack) {
                    failed = true;
                    return;
                }
                ++done;
            }
        });
    }
    for (auto& t : clients) t.join();
    if (failed) {
        std::fprintf(stderr, "a request failed\n");
        std::exit(1);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return double(done) / secs;
}

}  // namespace

int main(int, char** argv) {
    // the node's heap, as its main sets it up (else the answers' buffers come and go as mappings,
    // or not, by how large the last freed one happened to be)
    mediakit::restartWithHeapSettings(argv);
    mediakit::keepFreedHeapMemory();
    // every thread started from here on (the servers') inherits it
    const cpu_set_t server_cores = halfOfCores(true);
    sched_setaffinity(0, sizeof(server_cores), &server_cores);
    auto& ini = toolkit::mINI::Instance();
    ini.set("api.apiDebug", "0");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    auto server = std::make_shared<toolkit::TcpServer>();
    server->start<mediakit::HttpSession>(0, "127.0.0.1");
    installWebApi();
    const std::string request =
        "GET /index/api/getMediaList?app=bench HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";

    std::vector<std::shared_ptr<SyntheticSource>> sources;
    for (int n : {10, 100, 1000}) {
        while (int(sources.size()) < n) {
            sources.push_back(std::make_shared<SyntheticSource>(int(sources.size())));
            sources.back()->regist();
        }
        const std::string body = Client(server->getPort()).get(request);
        if (body.find("\"stream\"") == std::string::npos) {
            std::fprintf(stderr, "getMediaList answered no sources\n");
            return 1;
        }
        // every request gets the same prebuilt body
        bench_support::BeastBaseline beast(
            "application/json; charset=utf-8", [&body](const std::string&) { return body; },
            std::max(1, CPU_COUNT(&server_cores)));
        // Turns, so that a change in the machine's load between two windows moves both sides: a single
        // window of each moved the ratio by a quarter between runs on a busy machine.
        std::vector<double> ours_runs, bare_runs;
        for (int window = 0; window < kWindows; ++window) {
            ours_runs.push_back(measure(server->getPort(), request, body.size()));
            bare_runs.push_back(measure(beast.port(), request, body.size()));
            std::fprintf(stderr, "%d sources, window %d: ours %.0f req/s, bare Beast %.0f req/s\n", n, window,
                         ours_runs.back(), bare_runs.back());
        }
        std::sort(ours_runs.begin(), ours_runs.end());
        std::sort(bare_runs.begin(), bare_runs.end());
        const double ours = ours_runs[kWindows / 2];
        const double bare = bare_runs[kWindows / 2];
        std::printf("# %d sources: body %zu bytes, ours %.0f req/s, bare Beast %.0f req/s\n", n, body.size(), ours,
                    bare);
        std::printf("RESULT api_getmedialist_rps_%d value=%.0f unit=req/s ratio=%.3f target=0.5\n", n, ours,
                    ours / bare);
    }
    for (auto& source : sources) source->unregist();
    teardownWebApi();
    return 0;
}
