// Throughput of a small JSON method over HTTP keep-alive and over baidu_std, against a minimal
// Boost.Beast HTTP echo server measured in the same run.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.pb.h"
#include "bench/support/beast_baseline.h"
#include "bench/support/keep_alive_client.h"
#include "rpc/baidu_std.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"

namespace {

constexpr int kClients = 8;
// Together with the eight clients this makes 160000 calls for each figure.
constexpr int kRequestsPerClient = 20000;
constexpr int kIoThreads = 2;
const std::string kBody = R"({"message":"hello rpc","seq":12345})";

class BenchService : public rpcbench::BenchService {
public:
    void Echo(google::protobuf::RpcController*, const rpcbench::EchoRequest* req, rpcbench::EchoResponse* res,
              google::protobuf::Closure* done) override {
        // Runs done when the method returns, so the response's fields are set before the reply is
        // sent.
        rpc::ClosureGuard guard(done);
        res->set_message(req->message());
        res->set_seq(req->seq());
    }
};

// One HTTP exchange on a keep-alive connection; `buf` keeps bytes between calls.
bool http_call(int fd, const std::string& request, std::string& buf) {
    return bench_support::http_exchange(fd, request, buf) == 200;
}

// Sends one packed request and waits for its reply. A connection has one call under way at a time,
// so the next frame to arrive is the answer and its correlation id needs no check.
bool baidu_call(int fd, const std::string& frame, std::string& buf) {
    if (!bench_support::send_all(fd, frame)) return false;
    char tmp[16384];
    for (;;) {
        rpc::baidu_std::Frame f;
        size_t consumed = 0;
        // Cutting is tried before receiving, so bytes already in buf are used first. A result that
        // is neither kOk nor kBad means that the frame is still incomplete, and the loop reads on.
        auto cut = rpc::baidu_std::cut_frame(buf, 1 << 20, &f, &consumed);
        if (cut == rpc::baidu_std::Cut::kOk) {
            // Removes just the frame that was read; bytes behind it stay for the next call on this
            // connection.
            buf.erase(0, consumed);
            return f.meta.response().error_code() == 0;
        }
        if (cut == rpc::baidu_std::Cut::kBad) return false;
        ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
        // Zero means that the peer closed the connection, a negative value an error. Either way no
        // full reply can follow.
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

struct Figure {
    double rps = 0;
    double cpu_us_per_req = 0;
};

// User and system time of all threads in the process. Clients and server run side by side here, so
// both are in the figure.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs kClients connections of kRequestsPerClient sequential calls each.
Figure measure(int port, const std::function<bool(int, std::string&)>& call) {
    std::atomic<long> failures{0};
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // The client threads share one call object, so it must bear being run by several at once.
        // What changes from call to call is kept in each thread's own socket and buffer.
        clients.emplace_back([&] {
            int fd = bench_support::connect_nodelay(port);
            std::string buf;
            for (int i = 0; i < kRequestsPerClient; ++i) {
                if (!call(fd, buf)) {
                    // A client gives up at its first failed call, so the counter holds failed
                    // clients, not failed calls.
                    ++failures;
                    break;
                }
            }
            ::close(fd);
        });
    }
    for (auto& t : clients) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    // The rates below assume that all calls were made. A single failed client would make them
    // wrong, so the bench ends here.
    if (failures.load() != 0) {
        std::fprintf(stderr, "%ld clients failed\n", failures.load());
        std::exit(1);
    }
    double total = static_cast<double>(kClients) * kRequestsPerClient;
    // 160000 calls in 4 s of time and 8 s of CPU give 40000 requests a second and 50 microseconds
    // a request.
    return {total / secs, cpu / total * 1e6};
}

}  // namespace

int main() {
    std::string http_request = "POST /BenchService/Echo HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    // The same message and number as in kBody, so both protocols carry the same content.
    rpcbench::EchoRequest req;
    req.set_message("hello rpc");
    req.set_seq(12345);
    rpc::wire::RpcMeta meta;
    meta.mutable_request()->set_service_name("rpcbench.BenchService");
    meta.mutable_request()->set_method_name("Echo");
    meta.set_correlation_id(1);
    // Packed once and sent unchanged in every call, so building the request is no part of the
    // measured time.
    std::string frame = rpc::baidu_std::pack_frame(meta, req.SerializeAsString(), "");

    // The baseline server lives in a block of its own and is gone before the other starts, so the
    // two never compete for the CPU.
    Figure beast;
    {
        // each request's body is answered back
        bench_support::BeastBaseline server(
            "application/json", [](const std::string& request_body) { return request_body; }, kIoThreads);
        beast = measure(server.port(), [&](int fd, std::string& buf) { return http_call(fd, http_request, buf); });
    }
    Figure http_fig;
    Figure baidu_fig;
    {
        rpc::Server server;
        BenchService service;
        server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE);
        rpc::ServerOptions opt;
        // The same number of threads as the baseline, so the ratio compares the servers and not
        // their sizes.
        opt.num_io_threads = kIoThreads;
        if (server.Start(0, &opt) != 0) return 1;
        http_fig = measure(server.listen_port(), [&](int fd, std::string& buf) { return http_call(fd, http_request, buf); });
        // Runs after the HTTP measurement on the same server and port, which takes both protocols.
        baidu_fig = measure(server.listen_port(), [&](int fd, std::string& buf) { return baidu_call(fd, frame, buf); });
    }
    std::printf("clients=%d requests=%d io_threads=%d (CPU figures include the clients)\n", kClients,
                kClients * kRequestsPerClient, kIoThreads);
    std::printf("RESULT beast_http_echo_rps value=%.0f unit=req/s\n", beast.rps);
    std::printf("RESULT http_json_rps value=%.0f unit=req/s ratio=%.3f target=0.6\n", http_fig.rps,
                http_fig.rps / beast.rps);
    std::printf("RESULT http_json_cpu_per_request value=%.2f unit=us ratio=%.3f\n", http_fig.cpu_us_per_req,
                http_fig.cpu_us_per_req / beast.cpu_us_per_req);
    // The base here is the JSON figure from the same server, not the Beast one. For the CPU ratios
    // a lower value is better, for the rates a higher one.
    std::printf("RESULT baidu_std_rps value=%.0f unit=req/s ratio=%.3f target=1\n", baidu_fig.rps,
                baidu_fig.rps / http_fig.rps);
    std::printf("RESULT baidu_std_cpu_per_request value=%.2f unit=us ratio=%.3f\n", baidu_fig.cpu_us_per_req,
                baidu_fig.cpu_us_per_req / http_fig.cpu_us_per_req);
    return 0;
}
