// Throughput of a small JSON method over HTTP keep-alive and over baidu_std, against a minimal
// Boost.Beast HTTP echo server measured in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.pb.h"
#include "rpc/baidu_std.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 20000;
constexpr int kIoThreads = 2;
const std::string kBody = R"({"message":"hello rpc","seq":12345})";

class BenchService : public rpcbench::BenchService {
public:
    void Echo(google::protobuf::RpcController*, const rpcbench::EchoRequest* req, rpcbench::EchoResponse* res,
              google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        res->set_message(req->message());
        res->set_seq(req->seq());
    }
};

// Baseline: each connection reads a request and answers its body back, keep-alive.
class BeastSession : public std::enable_shared_from_this<BeastSession> {
public:
    explicit BeastSession(tcp::socket s) : socket_(std::move(s)) {}
    void read() {
        req_ = {};
        http::async_read(socket_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->res_ = {};
            self->res_.result(http::status::ok);
            self->res_.version(11);
            self->res_.set(http::field::content_type, "application/json");
            self->res_.body() = self->req_.body();
            self->res_.prepare_payload();
            http::async_write(self->socket_, self->res_, [self](beast::error_code ec2, size_t) {
                if (!ec2) self->read();
            });
        });
    }

private:
    tcp::socket socket_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
};

class BeastServer {
public:
    BeastServer() : acceptor_(ioc_, tcp::endpoint(tcp::v4(), 0)) {
        accept();
        for (int i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~BeastServer() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
            if (!ec) std::make_shared<BeastSession>(std::move(s))->read();
            accept();
        });
    }
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

bool send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// One HTTP exchange on a keep-alive connection; `buf` keeps bytes between calls.
bool http_call(int fd, const std::string& request, std::string& buf) {
    if (!send_all(fd, request)) return false;
    char tmp[16384];
    for (;;) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t cl = buf.find("Content-Length: ");
            if (cl == std::string::npos || cl > end) cl = buf.find("content-length: ");
            size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
            if (buf.size() >= end + 4 + len) {
                bool ok = buf.compare(9, 3, "200") == 0;
                buf.erase(0, end + 4 + len);
                return ok;
            }
        }
        ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

bool baidu_call(int fd, const std::string& frame, std::string& buf) {
    if (!send_all(fd, frame)) return false;
    char tmp[16384];
    for (;;) {
        rpc::baidu_std::Frame f;
        size_t consumed = 0;
        auto cut = rpc::baidu_std::cut_frame(buf, 1 << 20, &f, &consumed);
        if (cut == rpc::baidu_std::Cut::kOk) {
            buf.erase(0, consumed);
            return f.meta.response().error_code() == 0;
        }
        if (cut == rpc::baidu_std::Cut::kBad) return false;
        ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
}

struct Figure {
    double rps = 0;
    double cpu_us_per_req = 0;
};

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
        clients.emplace_back([&] {
            int fd = connect_to(port);
            std::string buf;
            for (int i = 0; i < kRequestsPerClient; ++i) {
                if (!call(fd, buf)) {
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
    if (failures.load() != 0) {
        std::fprintf(stderr, "%ld clients failed\n", failures.load());
        std::exit(1);
    }
    double total = static_cast<double>(kClients) * kRequestsPerClient;
    return {total / secs, cpu / total * 1e6};
}

}  // namespace

int main() {
    std::string http_request = "POST /BenchService/Echo HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
    rpcbench::EchoRequest req;
    req.set_message("hello rpc");
    req.set_seq(12345);
    rpc::wire::RpcMeta meta;
    meta.mutable_request()->set_service_name("rpcbench.BenchService");
    meta.mutable_request()->set_method_name("Echo");
    meta.set_correlation_id(1);
    std::string frame = rpc::baidu_std::pack_frame(meta, req.SerializeAsString(), "");

    Figure beast;
    {
        BeastServer server;
        beast = measure(server.port(), [&](int fd, std::string& buf) { return http_call(fd, http_request, buf); });
    }
    Figure http_fig;
    Figure baidu_fig;
    {
        rpc::Server server;
        BenchService service;
        server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE);
        rpc::ServerOptions opt;
        opt.num_io_threads = kIoThreads;
        if (server.Start(0, &opt) != 0) return 1;
        http_fig = measure(server.listen_port(), [&](int fd, std::string& buf) { return http_call(fd, http_request, buf); });
        baidu_fig = measure(server.listen_port(), [&](int fd, std::string& buf) { return baidu_call(fd, frame, buf); });
    }
    std::printf("clients=%d requests=%d io_threads=%d (CPU figures include the clients)\n", kClients,
                kClients * kRequestsPerClient, kIoThreads);
    std::printf("RESULT beast_http_echo_rps value=%.0f unit=req/s\n", beast.rps);
    std::printf("RESULT http_json_rps value=%.0f unit=req/s ratio=%.3f target=0.6\n", http_fig.rps,
                http_fig.rps / beast.rps);
    std::printf("RESULT http_json_cpu_per_request value=%.2f unit=us ratio=%.3f\n", http_fig.cpu_us_per_req,
                http_fig.cpu_us_per_req / beast.cpu_us_per_req);
    std::printf("RESULT baidu_std_rps value=%.0f unit=req/s ratio=%.3f target=1\n", baidu_fig.rps,
                baidu_fig.rps / http_fig.rps);
    std::printf("RESULT baidu_std_cpu_per_request value=%.2f unit=us ratio=%.3f\n", baidu_fig.cpu_us_per_req,
                baidu_fig.cpu_us_per_req / http_fig.cpu_us_per_req);
    return 0;
}
