/*
 * Serves protobuf services over TCP, with baidu_std frames and HTTP/1.1 on the same port; the
 * first bytes of a connection decide which one it speaks. A Connection reads and parses requests
 * on its strand and makes a ServerCall for each valid one, which runs the handler on the worker
 * pool and, as the handler's done closure, hands the packed reply back to the Connection. Replies
 * leave directly from the worker when the socket is idle, otherwise through the connection's
 * output queue. Services are added before the start, and their tables are then read without a
 * lock. Stopping only begins the shutdown; joining waits for unanswered calls, ends the io threads
 * and must finish before the next start.
 */
#include "rpc/server.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <atomic>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rpc/baidu_std.h"
#include "rpc/base/task_pool.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "rpc/json_pb.h"
#include "rpc/progressive_sink.h"
#include "rpc/restful_map.h"

namespace rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace pb = google::protobuf;
using tcp = asio::ip::tcp;

namespace {

// One flag for the whole process, shared by its servers. Nothing sets it back to false, so once a
// quit signal has arrived, later waits for one end at once.
std::atomic<bool> g_asked_to_quit{false};

// Only stores to an atomic, because little else is allowed inside a signal handler.
// RunUntilAskedToQuit polls the flag and does the real shutdown on a normal thread.
extern "C" void on_quit_signal(int) { g_asked_to_quit.store(true); }

void install_quit_handlers() {
    // The handlers go in at the first call in the process and replace what was set for SIGINT and
    // SIGTERM. Later calls leave them alone, so a handler the program installs afterwards stays.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_quit_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    });
}

// A write to a peer that has left fails with EPIPE instead of ending the process: not every writer
// in a server's process (HTTP client libraries among them) passes MSG_NOSIGNAL.
void ignore_broken_pipe() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

EndPoint to_endpoint(const tcp::endpoint& ep) {
    EndPoint out;
    out.ip = ep.address().to_string();
    out.port = ep.port();
    return out;
}

// Verbs without a case here, TRACE for example, reach the handler as GET.
HttpMethod to_method(http::verb v) {
    switch (v) {
        case http::verb::delete_: return HTTP_METHOD_DELETE;
        case http::verb::head: return HTTP_METHOD_HEAD;
        case http::verb::post: return HTTP_METHOD_POST;
        case http::verb::put: return HTTP_METHOD_PUT;
        case http::verb::options: return HTTP_METHOD_OPTIONS;
        case http::verb::patch: return HTTP_METHOD_PATCH;
        default: return HTTP_METHOD_GET;
    }
}

// Status line and headers of a reply; `body_size` < 0 means a chunked body.
std::string http_head(int status, const HttpHeader& h, const std::string& content_type, long body_size,
                      bool keep_alive) {
    // With status 200, type "text/plain", body_size 5 and keep_alive false this gives "HTTP/1.1
    // 200 OK", the handler's own headers, "Content-Type: text/plain", "Content-Length: 5",
    // "Connection: close" and an empty line.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += std::string(http::obsolete_reason(static_cast<http::status>(status)));
    out += "\r\n";
    for (const auto& [name, value] : h.headers()) {
        // These four are written below from the arguments. Copying the handler's versions too
        // would send them twice, perhaps with a length that contradicts the body.
        if (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
            beast::iequals(name, "connection") || beast::iequals(name, "content-type")) {
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
    if (body_size < 0) {
        out += "Transfer-Encoding: chunked\r\n";
    } else {
        out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    }
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

// True when a Content-Type value starts with `type` ("application/json; charset=utf-8").
bool has_media_type(const std::string& content_type, std::string_view type) {
    // A prefix test, so "application/proto" also accepts "application/protobuf". The size check
    // comes first so that a shorter value fails without a comparison.
    return content_type.size() >= type.size() &&
           beast::iequals(std::string_view(content_type).substr(0, type.size()), type);
}

// A Content-Length value set by a handler; -1 unless it is a plain decimal number.
long content_length(const std::string& value) {
    // The number must fill the whole value: "12" gives 12, while "12 " stops at the space and
    // gives -1. "-5" parses but fails the sign test, and a number too large for long sets ec. With
    // -1 the caller falls back to a chunked body.
    long n = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc() && end == value.data() + value.size() && !value.empty() && n >= 0 ? n : -1;
}

// A whole reply for requests that end before a handler is chosen or run: bad syntax, a bad URI or
// body, no route, or too large.
std::string plain_reply(int status, const std::string& text, bool keep_alive) {
    HttpHeader h;
    return http_head(status, h, "text/plain", static_cast<long>(text.size()), keep_alive) + text;
}

}  // namespace

class Connection;

// `owned` decides whether the server's destructor deletes the service.
struct ServiceEntry {
    pb::Service* service;
    bool owned;
};

// What a route leads to. The route tables hold an index into `targets` instead of a pointer, so a
// growing vector does not disturb them; entries are only appended.
struct Target {
    pb::Service* service;
    const pb::MethodDescriptor* method;
};

// State shared by the server's connections, calls and io threads. AddService refuses to change the
// service and route tables while `running` is set, which is why connections look things up in them
// without a lock.
class ServerImpl {
public:
    ServerImpl() = default;

    std::vector<ServiceEntry> services;
    std::map<std::string, pb::Service*> by_full_name;
    std::vector<Target> targets;
    RestfulMap restful;
    RestfulMap default_urls;

    ServerOptions options;
    // Optional so that each Start builds a fresh context and Join can destroy it. A context that
    // has been stopped would otherwise need a restart before its run() did work again.
    std::optional<asio::io_context> ioc;
    // Keeps run() from returning while no operation is pending; without it the io threads could
    // end early.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> io_threads;
    std::atomic<bool> running{false};
    // The port really bound, which matters when Start was given 0; -1 before Start and after Join.
    int port = -1;

    std::mutex conns_mu;
    std::condition_variable conns_cv;  // a connection left
    // Weak, so this map does not keep a connection alive. Its pending asio handlers and its
    // unanswered calls hold the strong references, and Connection::close() takes the entry out.
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;

    std::mutex calls_mu;
    std::condition_variable calls_cv;
    // Calls started and not yet ended, over the whole server. Join waits for 0.
    int calls = 0;

    void call_started() {
        std::lock_guard<std::mutex> lock(calls_mu);
        ++calls;
    }
    void call_ended() {
        std::lock_guard<std::mutex> lock(calls_mu);
        // Notified under the lock: Join can't get past its wait, and the server can't be
        // destroyed, until notify_all is done with the condition variable.
        if (--calls == 0) calls_cv.notify_all();
    }

    void accept();
    // Connection::close() calls this with its own mu_ held, so the lock order is mu_ before
    // conns_mu. Taking a connection's mu_ while holding conns_mu could deadlock.
    void remove(Connection* c) {
        std::lock_guard<std::mutex> lock(conns_mu);
        conns.erase(c);
        conns_cv.notify_all();
    }
};

// One accepted socket. Asio operations run on the connection's strand; the connection state is
// guarded by `mu_` so that a worker can also send a reply straight to an idle socket.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The socket comes with the strand made in ServerImpl::accept, and the timer takes the same
    // executor, so handlers of both run one at a time.
    Connection(ServerImpl* server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), idle_timer_(socket_.get_executor()) {}

    void post_start() {
        // Reading can't begin in the constructor: shared_from_this needs the shared_ptr that
        // exists only after it.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->start(); });
    }

    // Closes once the replies already queued have left.
    void post_close() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            Lock lock(self->mu_);
            // write() does the closing when it finds the queue empty, so what is queued now still
            // goes out.
            if (self->writing_ || !self->outq_.empty()) {
                self->close_after_write_ = true;
                return;
            }
            self->close();
        });
    }

    ServerImpl* server() const { return server_; }

    // A call's reply is ready (any thread). Sent at once when nothing else is queued, else queued
    // on the strand.
    void reply(std::string bytes, std::shared_ptr<ProgressiveSink> sink, bool close_after) {
        Lock lock(mu_);
        // The peer is gone and the bytes are dropped, but the call still has to leave pending_,
        // and the sink is stopped so that its writer learns nobody will take the body.
        if (closed_) {
            --pending_;
            if (sink) sink->stop();
            return;
        }
        // The direct path below is only for a plain reply on an idle socket. Sending past a write
        // in progress or a filled queue would put these bytes in the middle of another reply,
        // while attaching a sink and closing belong to the strand. On this path on_reply lowers
        // pending_.
        if (sink || close_after || writing_ || !outq_.empty()) {
            asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes),
                                                sink = std::move(sink), close_after]() mutable {
                self->on_reply(std::move(bytes), std::move(sink), close_after);
            });
            return;
        }
        --pending_;
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_DONTWAIT keeps a slow client from blocking the worker thread. The loop ends when
            // the bytes are out or the socket takes no more.
            ssize_t n = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        touch();
        // If 60,000 of 100,000 bytes went out, the last 40,000 are queued here. The queue is then
        // not empty, so replies that come before the posted write() line up behind them.
        if (sent < bytes.size()) {
            // The socket is full (or broken, which the strand's write will find out).
            outq_.push_back(Out{bytes.substr(sent)});
            asio::post(socket_.get_executor(), [self = shared_from_this()] {
                Lock l(self->mu_);
                self->write();
            });
        }
        after_reply();
    }

private:
    using Lock = std::lock_guard<std::recursive_mutex>;
    // Every connection starts as kSniff and changes once, in process(); it then keeps its protocol
    // until it closes.
    enum class Mode { kSniff, kHttp, kBaiduStd };
    // One step of the output, carrying either bytes or a file range. An entry with neither can
    // still mark the end of a streamed body.
    struct Out {
        std::string data;
        size_t progressive_bytes = 0;  // payload bytes of a chunk, reported to the sink once written
        bool progressive_end = false;  // the final chunk
        BodyPiece file = {};           // instead of data: a range of a file, sent from the file
    };

    void start() {
        Lock lock(mu_);
        boost::system::error_code ec;
        remote_ = to_endpoint(socket_.remote_endpoint(ec));
        local_ = to_endpoint(socket_.local_endpoint(ec));
        // Turns off Nagle's delay, so a small reply doesn't wait for the acknowledgement of
        // earlier data.
        socket_.set_option(tcp::no_delay(true), ec);
        touch();
        arm_idle_timer();
        read_more();
    }

    // May be called more than once, since the operations it cancels complete with an error and
    // their handlers call it again. Only the queue's file handles are dropped; the data strings
    // stay, because a write in progress may still point into them.
    void close() {
        Lock lock(mu_);
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        idle_timer_.cancel();
        // Before the sink stops: its writer may remove the files of its ranges then.
        for (Out& o : outq_) o.file = {};
        if (sink_) {
            sink_->stop();
            sink_.reset();
        }
        server_->remove(this);
        // This is a reference to the object itself. The running handler's own reference keeps the
        // object alive while mu_ is still locked here.
        streaming_hold_.reset();
    }

    void touch() { last_active_ = std::chrono::steady_clock::now(); }

    void arm_idle_timer() {
        if (server_->options.idle_timeout_sec <= 0) return;
        idle_timer_.expires_after(std::chrono::seconds(server_->options.idle_timeout_sec));
        // Activity doesn't restart the timer; it only moves last_active_, which is compared when
        // the timer fires. With a timeout of 30 s and the last activity at second 20, the check at
        // 30 sees 10 s idle and waits again, and the one at 60 sees 40 s and closes. A silent
        // connection thus lasts between one and two timeouts.
        idle_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            Lock lock(self->mu_);
            if (ec || self->closed_) return;
            auto idle = std::chrono::steady_clock::now() - self->last_active_;
            // A slow handler, an open stream or output still queued is not idleness, however long
            // ago the last byte moved.
            if (idle >= std::chrono::seconds(self->server_->options.idle_timeout_sec) && self->pending_ == 0 &&
                !self->sink_ && self->outq_.empty()) {
                self->close();
                return;
            }
            self->arm_idle_timer();
        });
    }

    void read_more() {
        if (closed_) return;
        // Room for 64 KiB is reserved, but only the n bytes received are committed. prepare() may
        // move the buffer's memory, so a view from data() must not be kept across a read.
        socket_.async_read_some(buf_.prepare(64 * 1024),
                                [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                    Lock lock(self->mu_);
                                    if (ec) return self->close();
                                    self->buf_.commit(n);
                                    self->touch();
                                    self->process();
                                });
    }

    // flat_buffer keeps its readable bytes in one block, so a single view covers them. It holds
    // until the buffer is next changed.
    std::string_view data() const {
        auto d = buf_.data();
        return {static_cast<const char*>(d.data()), d.size()};
    }

    // Runs after each read and when a paused connection resumes. It cuts and dispatches frames
    // until the buffer holds no whole one, and then reads on.
    void process() {
        if (mode_ == Mode::kSniff) {
            switch (baidu_std::sniff(data())) {
                case baidu_std::Sniffed::kNeedMore: return read_more();
                // The sniffed bytes are not consumed; the HTTP parser reads them again from buf_.
                case baidu_std::Sniffed::kHttp: mode_ = Mode::kHttp; return read_http();
                case baidu_std::Sniffed::kBaiduStd: mode_ = Mode::kBaiduStd; break;
            }
        }
        for (;;) {
            // Returning without a new read leaves further requests in the socket buffers, so TCP
            // slows the sender down. Frames already in buf_ wait there too.
            if (pending_ >= kMaxCallsInFlight) {
                paused_ = true;  // resumed when replies drain
                return;
            }
            baidu_std::Frame frame;
            size_t consumed = 0;
            switch (baidu_std::cut_frame(data(), server_->options.max_body_size, &frame, &consumed)) {
                case baidu_std::Cut::kNeedMore: return read_more();
                // Without a valid frame there is no telling where the next one begins, so the
                // connection can't go on.
                case baidu_std::Cut::kBad: return close();
                case baidu_std::Cut::kOk:
                    buf_.consume(consumed);
                    dispatch_baidu(std::move(frame));
                    // A frame that carries no request closes the connection inside dispatch_baidu.
                    if (closed_) return;
                    break;
            }
        }
    }

    // Work that waited for a reply to leave: the next HTTP request, or more baidu_std frames.
    void after_reply() {
        // For a plain reply this runs when the reply is sent or queued. For a streamed one it runs
        // only after the last piece has left, so the next request can't be answered in the middle
        // of a body.
        if (mode_ == Mode::kHttp) {
            if (--http_calls_ > 0) return;
            if (header_waiting_) {
                header_waiting_ = false;
                // This may be a worker thread, and parsing and reading belong to the strand, so
                // the work is posted.
                asio::post(socket_.get_executor(), [self = shared_from_this()] {
                    Lock lock(self->mu_);
                    self->on_http_header(self->header_error_);
                });
            }
            return;
        }
        // Reading stops at 1024 open calls and resumes at 511. The gap keeps a busy connection
        // from pausing and resuming with every reply.
        if (paused_ && pending_ < kMaxCallsInFlight / 2) {
            paused_ = false;
            asio::post(socket_.get_executor(), [self = shared_from_this()] {
                Lock lock(self->mu_);
                // The connection may have closed since the post, and process() would still
                // dispatch frames left in buf_.
                if (!self->closed_) self->process();
            });
        }
    }

    // ---- baidu_std ----

    void reply_baidu_error(int64_t correlation_id, int code, const std::string& text) {
        // Used before a call is counted, so pending_ is not touched here, unlike in reply(). The
        // connection stays open and the peer finds its request by the correlation id.
        wire::RpcMeta meta;
        meta.set_correlation_id(correlation_id);
        meta.mutable_response()->set_error_code(code);
        meta.mutable_response()->set_error_text(text);
        queue(baidu_std::pack_frame(meta, "", ""));
    }

    // Defined after ServerCall, because it needs the complete type.
    void dispatch_baidu(baidu_std::Frame frame);

    // ---- HTTP ----

    // Reads the next request's header. While a call is unanswered the header waits (the
    // connection serves one request at a time) and is handled once the reply has left.
    void read_http() {
        if (closed_) return;
        // A parser handles a single message, so each request gets a new one. Bytes of a following
        // request that were read early remain in buf_ for it.
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(server_->options.max_header_size));
        parser_->body_limit(server_->options.max_body_size);
        http::async_read_header(socket_, buf_, *parser_,
                                [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                                    Lock lock(self->mu_);
                                    // Errors wait as well. A client that sends a request and then
                                    // shuts its sending side produces end_of_stream here while the
                                    // handler runs; acting on it now would close the socket before
                                    // the reply.
                                    if (self->http_calls_ > 0) {
                                        self->header_waiting_ = true;
                                        self->header_error_ = ec;
                                        return;
                                    }
                                    self->on_http_header(ec);
                                });
    }

    void on_http_header(const boost::system::error_code& ec) {
        if (closed_) return;
        if (ec) return on_http_error(ec);
        touch();
        auto& req = parser_->get();
        auto expect = req.find(http::field::expect);
        // Such a client holds its body back until it gets this interim reply. When the parser is
        // already done there is no body to ask for.
        if (expect != req.end() && beast::iequals(expect->value(), "100-continue") && !parser_->is_done()) {
            queue("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (parser_->is_done()) return on_http_request();
        http::async_read(socket_, buf_, *parser_,
                         [self = shared_from_this()](const boost::system::error_code& ec2, size_t) {
                             Lock lock(self->mu_);
                             if (self->closed_) return;
                             if (ec2) return self->on_http_error(ec2);
                             self->touch();
                             self->on_http_request();
                         });
    }

    void on_http_error(const boost::system::error_code& ec) {
        // Set before anything is queued, because write() looks at it when the queue runs empty.
        // After a read error the connection takes no further request.
        close_after_write_ = true;
        if (ec == http::error::body_limit || ec == http::error::header_limit) {
            return queue(plain_reply(413, "request too large", false));
        }
        // Errors of Beast's HTTP category mean the bytes were malformed, which deserves a 400. The
        // two exceptions mean that the peer stopped sending, and socket errors have another
        // category; in those cases nothing is answered.
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            return queue(plain_reply(400, "bad http request", false));
        }
        write();  // closes once what is queued has left
    }

    void on_http_request();

    // Strand side of a reply that could not go out at once.
    void on_reply(std::string bytes, std::shared_ptr<ProgressiveSink> sink, bool close_after) {
        Lock lock(mu_);
        --pending_;
        if (closed_) {
            if (sink) sink->stop();
            return;
        }
        // Joined with the old value so that a close asked for earlier, by post_close() for
        // instance, isn't cancelled by a keep-alive reply.
        if (mode_ == Mode::kHttp) close_after_write_ = close_after_write_ || close_after;
        queue(std::move(bytes));
        if (sink) {
            // Set under the same lock that started the write of the head. When that write
            // completes, write() already sees the sink and doesn't close a connection marked
            // close_after_write_.
            sink_ = std::move(sink);
            streaming_hold_ = shared_from_this();  // nothing else keeps an idle stream's connection
            std::weak_ptr<Connection> weak = shared_from_this();
            auto exec = socket_.get_executor();
            // The callback holds the connection weakly. A strong reference would make a cycle,
            // connection to sink to callback to connection, that outlives a dropped peer. It
            // posts, since the writer may be on another thread.
            sink_->attach([weak, exec] {
                asio::post(exec, [weak] {
                    if (auto self = weak.lock()) self->flush_progressive();
                });
            });
            return;
        }
        after_reply();
    }

    // Moves what the sink has gathered into the output queue, framed as chunks or, when the length
    // is known, as plain bytes. It does nothing once the end has been queued.
    void flush_progressive() {
        Lock lock(mu_);
        if (closed_ || !sink_ || sink_end_queued_) return;
        // Closing before the final chunk or the full length lets the client see that the body is
        // incomplete.
        if (sink_->aborted()) return close();
        std::vector<BodyPiece> pieces;
        bool ended = false;
        sink_->take(&pieces, &ended);
        const int64_t length = sink_->length();
        for (BodyPiece& p : pieces) {
            const size_t payload = p.size();
            size_t size = payload;
            if (length >= 0) {
                // a body of known length goes as it is, and never past its length
                size = std::min<uint64_t>(size, static_cast<uint64_t>(length) - sized_body_queued_);
                sized_body_queued_ += size;
            } else {
                char size_line[32];
                // The chunk size is hexadecimal: a piece of 300 bytes becomes "12c", its bytes,
                // and the closing line break queued after it.
                int n = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", size);
                outq_.push_back(Out{std::string(size_line, static_cast<size_t>(n))});
            }
            Out o;
            // The full size, even if the piece was cut above, so that the sink gets back as many
            // bytes as it handed out.
            o.progressive_bytes = payload;
            if (p.file) {
                p.length = size;
                o.file = std::move(p);
            } else {
                p.bytes.resize(size);
                o.data = std::move(p.bytes);
            }
            outq_.push_back(std::move(o));
            if (length < 0) outq_.push_back(Out{"\r\n"});
        }
        if (ended) {
            sink_end_queued_ = true;
            Out o;
            if (length < 0) {
                // The zero-size chunk ends a chunked body. A body of known length needs no such
                // bytes, so its last entry is empty and only carries the end mark.
                o.data = "0\r\n\r\n";
            } else if (sized_body_queued_ != static_cast<uint64_t>(length)) {
                close_after_write_ = true;  // shorter than announced: only the close ends it
            }
            o.progressive_end = true;
            outq_.push_back(std::move(o));
        }
        write();
    }

    void queue(std::string bytes) {
        outq_.push_back(Out{std::move(bytes)});
        write();
    }

    // Drives the output queue, with mu_ held by the caller. It sends file ranges at the front
    // first, then one batch of data entries, and the completion handler calls it again until the
    // queue is empty.
    void write() {
        // One write at a time: two overlapping async_write operations could mix their bytes on the
        // socket.
        if (writing_ || closed_) return;
        while (!outq_.empty() && outq_.front().file.file) {
            if (!send_file_range()) return;
        }
        if (outq_.empty()) {
            // A streamed body still to come keeps the connection until its end.
            if (close_after_write_ && !sink_) close();
            return;
        }
        writing_ = true;
        size_t count = 0;
        std::vector<asio::const_buffer> bufs;
        // Gathers up to 64 entries, stopping at a file range, so a chunk's size line, bytes and
        // line break can go out together. The buffers point into outq_; push_back on a deque
        // doesn't move existing elements, so replies may be queued while this write runs.
        for (; count < outq_.size() && count < 64 && !outq_[count].file.file; ++count) {
            bufs.emplace_back(asio::buffer(outq_[count].data));
        }
        // A streamed body reports every step that left, so its writer tells a slow client from a
        // stalled one (one batch may take long to leave).
        auto transfer = [sink = sink_, reported = size_t(0)](const boost::system::error_code& ec,
                                                             size_t n) mutable -> size_t {
            // n is the running total of this write, so only the difference is reported: totals of
            // 100 and then 250 give moved(100) and moved(150). The sink is captured because asio
            // also calls this between steps, when mu_ isn't held.
            if (sink && n > reported) {
                sink->moved(n - reported);
                reported = n;
            }
            return asio::transfer_all()(ec, n);
        };
        asio::async_write(socket_, bufs, std::move(transfer),
                          [self = shared_from_this(), count](const boost::system::error_code& ec, size_t) {
                              Lock lock(self->mu_);
                              self->writing_ = false;
                              if (ec || self->closed_) return self->close();
                              self->touch();
                              // Removes just the entries of this batch; others may have been added
                              // behind them meanwhile.
                              for (size_t i = 0; i < count; ++i) self->sent_front();
                              self->write();
                          });
    }

    // Sends the front range from its file while the socket takes it. True once all of it left; false
    // while waiting for the socket, or when the connection closed (the file ended early or failed).
    bool send_file_range() {
        BodyPiece& range = outq_.front().file;
        boost::system::error_code ec;
        // Without this, sendfile could block the io thread on a slow client instead of returning
        // EAGAIN.
        socket_.native_non_blocking(true, ec);
        while (range.length > 0) {
            // sendfile advances this local copy. The range itself moves on by n below, so a later
            // call continues where this one stopped.
            off_t offset = static_cast<off_t>(range.offset);
            ssize_t n = ::sendfile(socket_.native_handle(), *range.file, &offset, range.length);
            if (n > 0) {
                range.offset += n;
                range.length -= static_cast<size_t>(n);
                if (sink_) sink_->moved(static_cast<size_t>(n));
                touch();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Counts as a write in progress, so nothing else is sent into the middle of the
                // range until the socket is writable again.
                writing_ = true;
                socket_.async_wait(tcp::socket::wait_write,
                                   [self = shared_from_this()](const boost::system::error_code& ec2) {
                                       Lock lock(self->mu_);
                                       self->writing_ = false;
                                       if (ec2) return self->close();
                                       self->write();
                                   });
                return false;
            } else {
                // Either a real error or n == 0, the file being shorter than its range. The client
                // has been promised more bytes than exist, so the reply can't be completed.
                close();
                return false;
            }
        }
        sent_front();
        return true;
    }

    // The front of the queue has left.
    // The front of the queue has left. Dropped before the sink hears of it: a writer that waits for
    // its ranges to leave may close their file then.
    void sent_front() {
        // Both values are copied first, since pop_front destroys the entry.
        const size_t bytes = outq_.front().progressive_bytes;
        const bool end = outq_.front().progressive_end;
        outq_.pop_front();
        if (sink_ && bytes) sink_->written(bytes);
        if (end) end_progressive();
    }

    void end_progressive() {
        // Moving the sink out lets write() close a connection that waited for the stream's end,
        // and the local `hold` keeps this object alive until the function returns. The counters
        // are reset for the next streamed reply.
        std::shared_ptr<ProgressiveSink> sink = std::move(sink_);
        std::shared_ptr<Connection> hold = std::move(streaming_hold_);
        sink_end_queued_ = false;
        sized_body_queued_ = 0;
        sink->stop();
        after_reply();
    }

    // Recursive because holders call close(), which locks again, and because a call that finds no
    // worker replies on the strand thread that already holds it.
    std::recursive_mutex mu_;
    ServerImpl* server_;
    tcp::socket socket_;
    asio::steady_timer idle_timer_;
    beast::flat_buffer buf_;
    Mode mode_ = Mode::kSniff;
    std::chrono::steady_clock::time_point last_active_;
    EndPoint remote_;
    EndPoint local_;
    int pending_ = 0;  // calls handed to handlers and not replied yet
    std::deque<Out> outq_;
    bool writing_ = false;
    bool closed_ = false;
    bool close_after_write_ = false;
    std::optional<http::request_parser<http::string_body>> parser_;
    int http_calls_ = 0;           // HTTP call unanswered (0 or 1), or its chunked body still going
    bool header_waiting_ = false;  // the next request's header arrived meanwhile
    boost::system::error_code header_error_;
    std::shared_ptr<ProgressiveSink> sink_;
    bool sink_end_queued_ = false;
    uint64_t sized_body_queued_ = 0;  // of a streamed body with a Content-Length
    std::shared_ptr<Connection> streaming_hold_;
    // baidu_std: reading stops while this many calls of the connection are unanswered.
    static constexpr int kMaxCallsInFlight = 1024;
    bool paused_ = false;
};

// The done closure of one call: serialises the reply and hands it to the connection.
class ServerCall : public pb::Closure {
public:
    // The prototypes yield empty messages of the method's own request and response types, which
    // are known only at run time. The object is made with new and deletes itself in Run(); the
    // caller deletes it only if it is never started.
    ServerCall(std::shared_ptr<Connection> conn, const Target& target, ProtocolType protocol)
        : conn_(std::move(conn)), target_(target) {
        cntl_.set_request_protocol(protocol);
        request_.reset(target.service->GetRequestPrototype(target.method).New());
        response_.reset(target.service->GetResponsePrototype(target.method).New());
    }

    Controller& cntl() { return cntl_; }
    pb::Message* request() { return request_.get(); }

    void set_correlation_id(int64_t id) { correlation_id_ = id; }
    // Must come before start(), as the worker reads these values without a lock.
    void set_http(bool keep_alive, bool head, bool binary) {
        keep_alive_ = keep_alive;
        head_ = head;
        binary_ = binary;
    }

    // Runs the handler on the worker pool.
    void start() {
        // Passes itself as `done`, so the handler must run it exactly once, and may do so after
        // CallMethod has returned. After a successful submit this object may already be deleted,
        // so members are touched again only when the submit failed.
        ServerCall* self = this;
        int rc = TaskPool::global().submit(
            [self] { self->target_.service->CallMethod(self->target_.method, &self->cntl_, self->request_.get(),
                                                       self->response_.get(), self); });
        if (rc != 0) {
            cntl_.SetFailed(EINTERNAL, "no worker to run the call");
            Run();
        }
    }

    void Run() override {
        std::string bytes =
            cntl_.request_protocol() == PROTOCOL_HTTP ? http_reply() : baidu_reply();
        // A failed call, or a HEAD request, sends no body.
        bool no_body = cntl_.Failed() || head_;
        std::shared_ptr<ProgressiveSink> sink = no_body ? nullptr : cntl_.progressive_sink();
        // The handler may already have a writer feeding this sink; stopping it tells the writer
        // that the body won't be sent.
        if (no_body && cntl_.progressive_sink()) cntl_.progressive_sink()->stop();
        conn_->reply(std::move(bytes), std::move(sink), !keep_alive_);
        // Fetched before the delete, which drops conn_. call_ended() comes last because it can let
        // Join return: by then the call's messages are gone, and the services may be deleted.
        ServerImpl* server = conn_->server();
        delete this;
        server->call_ended();
    }

private:
    std::string baidu_reply() {
        wire::RpcMeta meta;
        meta.set_correlation_id(correlation_id_);
        std::string payload;
        // Checked before the failure branch, so an incomplete response turns into an ERESPONSE
        // reply instead of a payload the client can't parse.
        if (!cntl_.Failed() && !response_->IsInitialized()) {
            cntl_.SetFailed(ERESPONSE, "missing required fields in response: %s",
                            response_->InitializationErrorString().c_str());
        }
        if (cntl_.Failed()) {
            meta.mutable_response()->set_error_code(cntl_.ErrorCode());
            meta.mutable_response()->set_error_text(cntl_.ErrorText());
            return baidu_std::pack_frame(meta, "", "");
        }
        response_->SerializeToString(&payload);
        const IOBuf& att = cntl_.response_attachment();
        if (!att.empty()) meta.set_attachment_size(static_cast<int32_t>(att.size()));
        return baidu_std::pack_frame(meta, payload, att.view());
    }

    std::string http_reply() {
        HttpHeader& h = cntl_.http_response();
        if (cntl_.Failed()) {
            // A failed call must not report 200, so the default becomes 500. An error code the
            // handler chose, such as 404, is kept.
            int status = h.status_code() == 200 ? 500 : h.status_code();
            std::string text = cntl_.ErrorText();
            std::string head = http_head(status, h, "text/plain", static_cast<long>(text.size()), keep_alive_);
            return head_ ? head : head + text;
        }
        if (auto sink = cntl_.progressive_sink()) {
            // a handler that knows the body's length streams it without chunks
            long length = -1;
            for (const auto& [name, value] : h.headers()) {
                if (beast::iequals(name, "content-length")) length = content_length(value);
            }
            // The length sent in the head must be the one flush_progressive() works with, or the
            // framing would contradict the headers; -1 selects chunks in both.
            sink->set_length(length);
            return http_head(h.status_code(), h, h.content_type(), length, keep_alive_);
        }
        std::string body;
        std::string content_type = h.content_type();
        // The body is what its content type says: a type the handler chose wins over the request's.
        bool binary = binary_;
        if (has_media_type(content_type, "application/json")) {
            binary = false;
        } else if (has_media_type(content_type, "application/proto")) {
            binary = true;
        }
        IOBuf& att = cntl_.response_attachment();
        // A filled attachment replaces the response message as the body. A response type without
        // fields has nothing to convert, so its body is the attachment even when that is empty.
        if (!att.empty() || response_->GetDescriptor()->field_count() == 0) {
            body = att.release();
        } else if (binary) {
            response_->SerializePartialToString(&body);
            if (content_type.empty()) content_type = "application/proto";
        } else {
            Pb2JsonOptions opt;
            opt.always_print_primitive_fields = cntl_.always_print_primitive_fields();
            opt.jsonify_empty_array = cntl_.jsonify_empty_array();
            ProtoMessageToJson(*response_, &body, opt);
            if (content_type.empty()) content_type = "application/json";
        }
        std::string head = http_head(h.status_code(), h, content_type, static_cast<long>(body.size()), keep_alive_);
        // A HEAD reply keeps the Content-Length of the body it leaves out, which is why the body
        // is built first.
        return head_ ? head : head + body;
    }

    std::shared_ptr<Connection> conn_;
    Target target_;
    Controller cntl_;
    std::unique_ptr<pb::Message> request_;
    std::unique_ptr<pb::Message> response_;
    int64_t correlation_id_ = 0;
    bool keep_alive_ = true;
    bool head_ = false;
    bool binary_ = false;
};

// Runs on the strand with mu_ held. Apart from a frame without a request, problems are answered
// with an error frame and the connection goes on.
void Connection::dispatch_baidu(baidu_std::Frame frame) {
    const wire::RpcMeta& meta = frame.meta;
    if (!meta.has_request()) return close();  // a server only takes requests
    int64_t cid = meta.correlation_id();
    // Looks up the full name, so a service Echo in package demo is found as "demo.Echo" and not as
    // "Echo".
    auto it = server_->by_full_name.find(meta.request().service_name());
    if (it == server_->by_full_name.end()) {
        return reply_baidu_error(cid, ENOSERVICE, "Fail to find service=" + meta.request().service_name());
    }
    const pb::MethodDescriptor* method = it->second->GetDescriptor()->FindMethodByName(meta.request().method_name());
    if (method == nullptr) {
        return reply_baidu_error(cid, ENOMETHOD,
                                 "Fail to find method=" + meta.request().method_name() + " of service=" +
                                     meta.request().service_name());
    }
    if (meta.compress_type() != 0) {
        return reply_baidu_error(cid, EREQUEST, "compressed requests are not supported");
    }
    auto* call = new ServerCall(shared_from_this(), Target{it->second, method}, PROTOCOL_BAIDU_STD);
    if (!call->request()->ParseFromString(frame.payload)) {
        delete call;
        return reply_baidu_error(cid, EREQUEST, "Fail to parse request message");
    }
    call->set_correlation_id(cid);
    Controller& c = call->cntl();
    c.set_remote_side(remote_);
    c.set_local_side(local_);
    c.set_log_id(static_cast<uint64_t>(meta.request().log_id()));
    c.request_attachment().append(frame.attachment);
    // Both counts rise before start(), because Run() lowers them and may follow at once, even on
    // this thread when no worker is available.
    ++pending_;
    server_->call_started();
    call->start();
}

// Turns a parsed request into a call: route, headers, then body. Each failure answers with an
// error, deletes a call already made and, on a keep-alive connection, reads the next request.
void Connection::on_http_request() {
    http::request<http::string_body> req = parser_->release();
    parser_.reset();
    bool keep_alive = req.keep_alive();
    std::string target(req.target());
    URI uri;
    if (uri.SetHttpURL(target) != 0) {
        close_after_write_ = !keep_alive;
        queue(plain_reply(400, "bad request uri", keep_alive));
        if (keep_alive) read_http();
        return;
    }
    std::string unresolved;
    // Mapped paths win over the default "/Service/Method" ones. A request matched by a default URL
    // reports no unresolved path.
    int index = server_->restful.Match(uri.path(), &unresolved);
    if (index < 0) {
        unresolved.clear();
        index = server_->default_urls.Match(uri.path(), nullptr);
    }
    if (index < 0) {
        close_after_write_ = !keep_alive;
        queue(plain_reply(404, "Fail to find method on `" + uri.path() + "'", keep_alive));
        if (keep_alive) read_http();
        return;
    }
    const Target& t = server_->targets[static_cast<size_t>(index)];
    auto* call = new ServerCall(shared_from_this(), t, PROTOCOL_HTTP);
    Controller& c = call->cntl();
    HttpHeader& h = c.http_request();
    h.set_method(to_method(req.method()));
    h.uri() = uri;
    h.set_unresolved_path(unresolved);
    for (const auto& f : req) h.AppendHeader(std::string(f.name_string()), std::string(f.value()));
    auto ct = req.find(http::field::content_type);
    if (ct != req.end()) h.set_content_type(std::string(ct->value()));
    c.set_remote_side(remote_);
    c.set_local_side(local_);
    bool binary = has_media_type(h.content_type(), "application/proto");
    const std::string& body = req.body();
    std::string error;
    bool ok = true;
    // An empty body leaves the request message at its defaults, so a GET without one works unless
    // the message has required fields; the check below catches that.
    if (!body.empty()) {
        if (binary) {
            ok = call->request()->ParseFromString(body);
            if (!ok) error = "Fail to parse request body as protobuf";
        } else {
            ok = JsonToProtoMessage(body, call->request(), &error);
        }
    }
    if (ok && !call->request()->IsInitialized()) {
        ok = false;
        error = "missing required fields: " + call->request()->InitializationErrorString();
    }
    if (!ok) {
        delete call;
        close_after_write_ = !keep_alive;
        queue(plain_reply(400, error, keep_alive));
        if (keep_alive) read_http();
        return;
    }
    call->set_http(keep_alive, req.method() == http::verb::head, binary);
    ++pending_;
    // Set before read_http(), so a following request that is already in the buffer waits for this
    // reply.
    http_calls_ = 1;
    server_->call_started();
    call->start();  // its reply takes mu_, which this strand handler holds
    if (keep_alive) read_http();
}

void ServerImpl::accept() {
    // Each connection gets its own strand, so its handlers never overlap though several threads
    // run the context.
    acceptor->async_accept(asio::make_strand(*ioc), [this](const boost::system::error_code& ec, tcp::socket s) {
        // Ends the chain of accepts after Stop; a socket accepted in that moment is closed as `s`
        // goes away.
        if (!running.load()) return;
        if (!ec) {
            auto conn = std::make_shared<Connection>(this, std::move(s));
            {
                std::lock_guard<std::mutex> lock(conns_mu);
                // Registered before it starts, so that its close() finds an entry to remove.
                conns.emplace(conn.get(), conn);
            }
            conn->post_start();
        }
        accept();
    });
}

Server::Server() : impl_(std::make_unique<ServerImpl>()) {}

Server::~Server() {
    // Both do nothing if the server never ran. The owned services are deleted only after Join,
    // when no handler is running in them.
    Stop(0);
    Join();
    for (ServiceEntry& e : impl_->services) {
        if (e.owned) delete e.service;
    }
}

// Returns -1 for a null service, a running server, a full name already registered, a bad mapping,
// an unknown method or a route that is taken. On failure ownership is not taken either, so the
// service remains the caller's.
int Server::AddService(pb::Service* service, ServiceOwnership ownership, const std::string& restful_mappings,
                       bool allow_default_url) {
    if (service == nullptr || impl_->running.load()) return -1;
    const pb::ServiceDescriptor* sd = service->GetDescriptor();
    if (impl_->by_full_name.count(sd->full_name())) return -1;
    std::vector<RestfulMapping> mappings;
    std::string error;
    if (!restful_mappings.empty() && !ParseRestfulMappings(restful_mappings, &mappings, &error)) return -1;
    // Check everything on copies so that a failure leaves the server as it was.
    RestfulMap restful = impl_->restful;
    RestfulMap defaults = impl_->default_urls;
    std::vector<Target> targets = impl_->targets;
    for (const RestfulMapping& m : mappings) {
        const pb::MethodDescriptor* md = sd->FindMethodByName(m.method);
        if (md == nullptr) return -1;
        targets.push_back({service, md});
        // The route stores the index of the target just added: with 3 targets present, two
        // mappings get 3 and 4.
        if (!restful.Add(m.path, static_cast<int>(targets.size() - 1))) return -1;
    }
    if (mappings.empty() || allow_default_url) {
        // "/Service/Method", and "/package.Service/Method" when the service has a package.
        std::vector<std::string> names = {sd->name()};
        if (sd->full_name() != sd->name()) names.push_back(sd->full_name());
        for (int i = 0; i < sd->method_count(); ++i) {
            targets.push_back({service, sd->method(i)});
            // Both names lead to the same target. Two services with the same short name in
            // different packages collide on the short URL, and the second one is then refused.
            for (const std::string& name : names) {
                if (!defaults.Add("/" + name + "/" + sd->method(i)->name(), static_cast<int>(targets.size() - 1))) {
                    return -1;
                }
            }
        }
    }
    // No check follows from here on, so the new tables replace the old ones together.
    impl_->restful = std::move(restful);
    impl_->default_urls = std::move(defaults);
    impl_->targets = std::move(targets);
    impl_->by_full_name[sd->full_name()] = service;
    impl_->services.push_back({service, ownership == SERVER_OWNS_SERVICE});
    return 0;
}

int Server::Start(int port, const ServerOptions* options) {
    if (impl_->running.load() || port < 0 || port > 65535) return -1;
    ignore_broken_pipe();
    impl_->options = options ? *options : ServerOptions();
    if (impl_->options.num_io_threads <= 0) impl_->options.num_io_threads = 1;
    impl_->ioc.emplace();
    impl_->acceptor.emplace(*impl_->ioc);
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which is read back below.
    tcp::endpoint ep(tcp::v4(), static_cast<unsigned short>(port));
    impl_->acceptor->open(ep.protocol(), ec);
    // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
    if (!ec) impl_->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl_->acceptor->bind(ep, ec);
    if (!ec) impl_->acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // The acceptor goes first, since it uses the context until it is destroyed.
        impl_->acceptor.reset();
        impl_->ioc.reset();
        return -1;
    }
    impl_->port = impl_->acceptor->local_endpoint(ec).port();
    // Set before accept(), whose handler gives up when it reads false.
    impl_->running.store(true);
    impl_->work.emplace(impl_->ioc->get_executor());
    impl_->accept();
    for (int i = 0; i < impl_->options.num_io_threads; ++i) {
        impl_->io_threads.emplace_back([this] { impl_->ioc->run(); });
    }
    return 0;
}

int Server::Stop(int) {
    // The exchange lets one caller do the work; a second Stop, or one before Start, returns at
    // once. The argument is not used, and waiting is left to Join.
    if (!impl_->running.exchange(false)) return 0;
    asio::post(*impl_->ioc, [this] {
        boost::system::error_code ec;
        // Closing the acceptor completes the pending accept with an error, and its handler sees
        // that the server no longer runs.
        impl_->acceptor->close(ec);
    });
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(impl_->conns_mu);
        for (auto& [raw, weak] : impl_->conns) {
            // Strong references are taken under the lock and used after it, so a connection can't
            // vanish in between. lock() fails for one that is already being destroyed.
            if (auto c = weak.lock()) conns.push_back(std::move(c));
        }
    }
    for (auto& c : conns) c->post_close();
    return 0;
}

int Server::Join() {
    if (impl_->io_threads.empty()) return 0;
    {
        std::unique_lock<std::mutex> lock(impl_->calls_mu);
        // Has no time limit: a handler that doesn't run its `done` closure holds Join here.
        impl_->calls_cv.wait(lock, [this] { return impl_->calls == 0; });
    }
    if (!impl_->running.load()) {
        // Replies handed over before the stop are still on their way out; a peer that reads
        // nothing holds the end for a second at most.
        std::unique_lock<std::mutex> lock(impl_->conns_mu);
        impl_->conns_cv.wait_for(lock, std::chrono::seconds(1), [this] { return impl_->conns.empty(); });
    }
    impl_->work.reset();
    // Makes run() return even with operations pending, so connections that didn't close in time
    // can't hold the threads.
    impl_->ioc->stop();
    for (std::thread& t : impl_->io_threads) t.join();
    impl_->io_threads.clear();
    impl_->acceptor.reset();
    {
        std::lock_guard<std::mutex> lock(impl_->conns_mu);
        impl_->conns.clear();
    }
    // Destroys the handlers that never ran and, with them, the references that kept the remaining
    // connections alive. This comes after the threads are joined and the acceptor is gone.
    impl_->ioc.reset();
    impl_->port = -1;
    return 0;
}

void Server::RunUntilAskedToQuit() {
    // Installed here and not in Start, so a program that uses neither this nor IsAskedToQuit keeps
    // its own signal handling.
    install_quit_handlers();
    while (!g_asked_to_quit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Stop(0);
    Join();
}

bool Server::IsAskedToQuit() {
    // The first call also installs the handlers, so a program with its own loop should call this
    // early: a signal before that still has its previous effect.
    install_quit_handlers();
    return g_asked_to_quit.load();
}

bool Server::IsRunning() const { return impl_->running.load(); }

int Server::listen_port() const { return impl_->port; }

// Takes the name with its package and returns null when it is unknown. Ownership stays as it was
// given to AddService.
pb::Service* Server::FindServiceByFullName(const std::string& full_name) const {
    auto it = impl_->by_full_name.find(full_name);
    return it == impl_->by_full_name.end() ? nullptr : it->second;
}

}  // namespace rpc
