// Arbitrary bytes sent to a live server over loopback: the sniffer, the HTTP request path and the
// baidu_std reader must answer or close, never crash or hang.
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "echo.pb.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "test_util.h"

namespace {

class QuickEcho : public rpctest::EchoService {
public:
    void Echo(google::protobuf::RpcController* cntl, const rpctest::EchoRequest* req, rpctest::EchoResponse* res,
              google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        if (!req->fail().empty()) cntl->SetFailed(req->fail());
        res->set_message(req->message());
    }
    void Other(google::protobuf::RpcController* cntl, const rpctest::Empty*, rpctest::Empty*,
               google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        static_cast<rpc::Controller*>(cntl)->response_attachment().append(
            static_cast<rpc::Controller*>(cntl)->http_request().unresolved_path());
    }
};

int server_port() {
    static int port = [] {
        auto* server = new rpc::Server;
        server->AddService(new QuickEcho, rpc::SERVER_OWNS_SERVICE, "/e => Echo, /f/* => Other", true);
        rpc::ServerOptions opt;
        opt.max_body_size = 4096;
        opt.max_header_size = 4096;
        server->Start(0, &opt);
        return server->listen_port();
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RawClient c(server_port());
    if (!c.connected()) {
        std::fprintf(stderr, "no connection to the server: %s\n", std::strerror(errno));
        __builtin_trap();
    }
    c.send(std::string(reinterpret_cast<const char*>(data), size));
    ::shutdown(c.fd(), SHUT_WR);
    // The server must end the exchange by itself: read to EOF (5 s without it counts as a hang).
    if (!c.closed_by_peer()) {
        std::fprintf(stderr, "the server did not end the connection: %s\n", std::strerror(errno));
        __builtin_trap();
    }
    return 0;
}
