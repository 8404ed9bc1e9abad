// getMediaList of the HTTP API over 10, 100 and 1,000 synthetic sources, keep-alive loopback
// clients, against a bare Boost.Beast server in the same run that answers a prebuilt body of the
// same size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/WebApi/WebApi.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Http/HttpSession.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kClients = 4;
constexpr auto kRunTime = std::chrono::milliseconds(2000);

// A registered source with a video and an audio track, as a device stream has.
class SyntheticSource : public mediakit::MediaSource {
public:
    explicit SyntheticSource(int i)
        : mediakit::MediaSource("rtsp", mediakit::MediaTuple{mediakit::kDefaultVhost, "bench",
                                                            "34020000001320000001_" + std::to_string(i), ""}) {}
    int readerCount() override { return 1; }
    std::vector<mediakit::Track::Ptr> getTracks(bool) const override { return _tracks; }

private:
    std::vector<mediakit::Track::Ptr> _tracks{mediakit::makeTrack(mediakit::CodecH264),
                                              mediakit::makeTrack(mediakit::CodecG711A, 8000, 1, 16)};
};

// Baseline: every request on a connection gets the same prebuilt body.
class BeastSession : public std::enable_shared_from_this<BeastSession> {
public:
    BeastSession(tcp::socket s, std::shared_ptr<const std::string> body) : socket_(std::move(s)), body_(std::move(body)) {}
    void read() {
        req_ = {};
        http::async_read(socket_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->res_ = {};
            self->res_.result(http::status::ok);
            self->res_.version(11);
            self->res_.set(http::field::content_type, "application/json; charset=utf-8");
            self->res_.body() = *self->body_;
            self->res_.prepare_payload();
            http::async_write(self->socket_, self->res_, [self](beast::error_code ec2, size_t) {
                if (!ec2) self->read();
            });
        });
    }

private:
    tcp::socket socket_;
    std::shared_ptr<const std::string> body_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
};

class BeastServer {
public:
    explicit BeastServer(std::string body)
        : body_(std::make_shared<const std::string>(std::move(body))), acceptor_(ioc_, tcp::endpoint(tcp::v4(), 0)) {
        accept();
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~BeastServer() {
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
            if (!ec) std::make_shared<BeastSession>(std::move(s), body_)->read();
            accept();
        });
    }
    std::shared_ptr<const std::string> body_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// One keep-alive connection that sends a request and reads its whole answer.
class Client {
public:
    explicit Client(int port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            std::perror("connect");
            std::exit(1);
        }
    }
    ~Client() { ::close(_fd); }
    // The body of one answer, "" on failure.
    std::string get(const std::string& request) {
        for (size_t off = 0; off < request.size();) {
            ssize_t n = ::send(_fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return "";
            off += size_t(n);
        }
        char tmp[65536];
        for (;;) {
            size_t end = _buf.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = _buf.find("ontent-Length: ");
                if (cl == std::string::npos || cl > end) cl = _buf.find("ontent-length: ");
                size_t len = cl == std::string::npos ? 0 : std::strtoul(_buf.c_str() + cl + 15, nullptr, 10);
                if (_buf.size() >= end + 4 + len) {
                    std::string body = _buf.substr(end + 4, len);
                    _buf.erase(0, end + 4 + len);
                    return body;
                }
            }
            ssize_t n = ::recv(_fd, tmp, sizeof(tmp), 0);
            if (n <= 0) return "";
            _buf.append(tmp, size_t(n));
        }
    }

private:
    int _fd = -1;
    std::string _buf;
};

// Requests per second of kClients keep-alive clients over kRunTime; exits on a failed request.
double measure(int port, const std::string& request, size_t expect_size) {
    std::atomic<uint64_t> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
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

int main() {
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
        const double ours = measure(server->getPort(), request, body.size());
        BeastServer beast(body);
        const double bare = measure(beast.port(), request, body.size());
        std::printf("# %d sources: body %zu bytes, ours %.0f req/s, bare Beast %.0f req/s\n", n, body.size(), ours,
                    bare);
        std::printf("RESULT api_getmedialist_rps_%d value=%.0f unit=req/s ratio=%.3f target=0.3\n", n, ours,
                    ours / bare);
    }
    for (auto& source : sources) source->unregist();
    teardownWebApi();
    return 0;
}
