#pragma once
// A bare Boost.Beast HTTP/1.1 server that benchmarks measure the node against in the same run.
#include <functional>
#include <memory>
#include <string>

namespace bench_support {

// Listens on a free port and answers every request of a keep-alive connection with 200, the given
// content type and the body that answer makes of the request's body.
class BeastBaseline {
public:
    using Answer = std::function<std::string(const std::string& request_body)>;
    BeastBaseline(std::string content_type, Answer answer, unsigned threads);
    ~BeastBaseline();
    BeastBaseline(const BeastBaseline&) = delete;
    BeastBaseline& operator=(const BeastBaseline&) = delete;
    int port() const;

private:
    class Server;
    std::unique_ptr<Server> _server;
};

}  // namespace bench_support
