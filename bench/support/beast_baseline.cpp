/*
 * Answers HTTP requests on one io_context that several threads run together. The accept loop hands
 * each new socket to a Session, which alternates reads and writes and stays alive only through the
 * shared pointer its pending handler holds, so a failed read or write ends it. Sessions borrow the
 * content type and the answer function from the Server, which has to outlive them.
 */
#include "bench/support/beast_baseline.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <vector>

namespace bench_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One connection: reads a request, writes its answer, reads the next.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket s, const std::string& content_type, const BeastBaseline::Answer& answer)
        : socket_(std::move(s)), content_type_(content_type), answer_(answer) {}
    void read() {
        // Starts from an empty message so nothing of the last request carries over; buf_ is kept,
        // as it may already hold bytes of the next one.
        req_ = {};
        http::async_read(socket_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->res_ = {};
            self->res_.result(http::status::ok);
            self->res_.version(11);
            self->res_.set(http::field::content_type, self->content_type_);
            self->res_.body() = self->answer_(self->req_.body());
            // Sets Content-Length from the body, so it has to follow the body's assignment.
            self->res_.prepare_payload();
            http::async_write(self->socket_, self->res_, [self](beast::error_code ec2, size_t) {
                if (!ec2) self->read();
            });
        });
    }

private:
    tcp::socket socket_;
    const std::string& content_type_;
    const BeastBaseline::Answer& answer_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
};

}  // namespace

class BeastBaseline::Server {
public:
    Server(std::string content_type, Answer answer, unsigned threads)
        : content_type_(std::move(content_type)),
          answer_(std::move(answer)),
          acceptor_(ioc_, tcp::endpoint(tcp::v4(), 0)) {
        // The pending accept is queued before the threads start, since run() returns at once when
        // there is no work.
        accept();
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Server() {
        // The accept loop always leaves work pending, so without stop() the joins would never
        // return.
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        // The strand keeps one connection's handlers from running at the same time on two threads.
        acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
            if (!ec) std::make_shared<Session>(std::move(s), content_type_, answer_)->read();
            accept();
        });
    }
    // Declared before ioc_ and so destroyed after it: sessions still held by pending handlers go
    // with ioc_ while their references are valid.
    const std::string content_type_;
    const Answer answer_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

BeastBaseline::BeastBaseline(std::string content_type, Answer answer, unsigned threads)
    : _server(std::make_unique<Server>(std::move(content_type), std::move(answer), threads)) {}

// Defined here because unique_ptr needs the complete Server to delete it.
BeastBaseline::~BeastBaseline() = default;

int BeastBaseline::port() const { return _server->port(); }

}  // namespace bench_support
