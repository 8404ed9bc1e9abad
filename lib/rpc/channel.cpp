/*
 * Sends protobuf calls to one server over a single TCP connection and matches the replies to the
 * callers. CallMethod encodes the request on the caller's thread and posts it to ChannelImpl,
 * whose own I/O thread alone touches the connection, the queues and the table of pending calls, so
 * these need no lock. start_call registers the call and queues its bytes, connecting first if
 * needed; read and its handlers cut replies and hand them to complete. Replies, timeouts and lost
 * connections all end in complete, which acts once per call id.
 */
#include "rpc/channel.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "rpc/baidu_std.h"
#include "rpc/base/task_pool.h"
#include "rpc/errors.h"
#include "rpc/json_pb.h"

namespace rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace pb = google::protobuf;
using tcp = asio::ip::tcp;

AdaptiveProtocolType::AdaptiveProtocolType(const char* name) {
    if (name && std::strcmp(name, "baidu_std") == 0) {
        type = PROTOCOL_BAIDU_STD;
    } else if (name && std::strcmp(name, "http") == 0) {
        type = PROTOCOL_HTTP;
    } else {
        type = PROTOCOL_UNKNOWN;
    }
}

namespace {

// Lets a blocking CallMethod sleep until the I/O thread sets done. Both sides share ownership, so
// it outlives whichever finishes first.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

// One call in flight. The controller, response and closure belong to the caller and must stay
// alive until complete has signalled the end.
struct Pending {
    Controller* cntl = nullptr;
    pb::Message* response = nullptr;
    pb::Closure* done = nullptr;
    std::shared_ptr<Waiter> waiter;
    std::unique_ptr<asio::steady_timer> timer;
    std::chrono::steady_clock::time_point start;
};

}  // namespace

// Handlers waiting in ioc_ hold a shared pointer to this object, so it is freed only after
// shutdown has ended them and the thread has left run().
class ChannelImpl : public std::enable_shared_from_this<ChannelImpl> {
public:
    ChannelImpl(tcp::endpoint ep, std::string addr, const ChannelOptions& opts)
        : endpoint_(ep), addr_(std::move(addr)), opts_(opts), work_(ioc_.get_executor()) {}

    void run() {
        thread_ = std::thread([this] { ioc_.run(); });
    }

    // Must be called from a thread other than the I/O thread, which it joins. The posted handler
    // is queued before the work guard goes, so run() still carries it out, failing the pending
    // calls with ELOGOFF, and returns once no handler is left.
    void shutdown() {
        asio::post(ioc_, [self = shared_from_this()] {
            self->closing_ = true;
            self->fail_connection("channel is destroyed");
        });
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // Any thread. `bytes` is the request as it goes on the wire.
    void call(Controller* cntl, pb::Message* response, pb::Closure* done, std::string bytes,
              std::shared_ptr<Waiter> waiter, int64_t cid) {
        asio::post(ioc_, [self = shared_from_this(), cntl, response, done, bytes = std::move(bytes),
                          waiter = std::move(waiter), cid]() mutable {
            self->start_call(cntl, response, done, std::move(bytes), std::move(waiter), cid);
        });
    }

    int64_t next_cid() { return next_cid_.fetch_add(1); }
    const ChannelOptions& options() const { return opts_; }
    const std::string& addr() const { return addr_; }

private:
    void start_call(Controller* cntl, pb::Message* response, pb::Closure* done, std::string bytes,
                    std::shared_ptr<Waiter> waiter, int64_t cid) {
        Pending p;
        p.cntl = cntl;
        p.response = response;
        p.done = done;
        p.waiter = std::move(waiter);
        p.start = std::chrono::steady_clock::now();
        // A negative controller value means unset, so -1 with a channel value of 500 gives 500 ms,
        // while 0 on the controller starts no timer.
        int64_t timeout = cntl->timeout_ms() >= 0 ? cntl->timeout_ms() : opts_.timeout_ms;
        if (timeout > 0) {
            p.timer = std::make_unique<asio::steady_timer>(ioc_, std::chrono::milliseconds(timeout));
            p.timer->async_wait([self = shared_from_this(), cid, timeout](const boost::system::error_code& ec) {
                if (ec) return;
                self->complete(cid, ERPCTIMEDOUT, "reached timeout=" + std::to_string(timeout) + "ms", nullptr);
            });
        }
        // Registered before the closing check, because complete finds calls only in pending_.
        pending_.emplace(cid, std::move(p));
        if (closing_) return complete(cid, ELOGOFF, "channel is destroyed", nullptr);
        // HTTP replies carry no call id, so the order of sending is kept here. It must match the
        // order in outq_.
        if (opts_.protocol.type == PROTOCOL_HTTP) http_order_.push_back(cid);
        outq_.push_back(std::move(bytes));
        if (state_ == State::kIdle) {
            connect();
        } else if (state_ == State::kConnected) {
            write();
        }
    }

    // Ends a call once; `fill` reads the response on success.
    void complete(int64_t cid, int code, const std::string& text, const std::function<void(Pending&)>& fill) {
        auto it = pending_.find(cid);
        // A timeout, a late reply and a broken connection can race for one call; the first removes
        // the entry and the others find nothing.
        if (it == pending_.end()) return;
        Pending p = std::move(it->second);
        pending_.erase(it);
        if (p.timer) p.timer->cancel();
        if (code != 0) {
            p.cntl->SetFailed(code, "%s", text.c_str());
        } else if (fill) {
            fill(p);
        }
        // Set before the caller is told, as it may destroy the controller right after.
        p.cntl->set_latency_us(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - p.start)
                                   .count());
        if (p.waiter) {
            std::lock_guard<std::mutex> lock(p.waiter->mu);
            p.waiter->done = true;
            p.waiter->cv.notify_all();
        } else if (p.done) {
            pb::Closure* done = p.done;
            // The closure is user code that may block, so it goes to the pool. If submit fails it
            // runs here, so that the call still ends.
            if (TaskPool::global().submit([done] { done->Run(); }) != 0) done->Run();
        }
    }

    void connect() {
        state_ = State::kConnecting;
        // Socket handlers keep the number they started with and give up if it has changed. The
        // first connection is 1, its loss makes 2 and the next connection 3, so a late handler of
        // connection 1 does nothing.
        ++generation_;
        socket_.emplace(ioc_);
        connect_timer_.emplace(ioc_);
        uint64_t gen = generation_;
        if (opts_.connect_timeout_ms > 0) {
            connect_timer_->expires_after(std::chrono::milliseconds(opts_.connect_timeout_ms));
            connect_timer_->async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
                if (ec || gen != self->generation_ || self->state_ != State::kConnecting) return;
                self->fail_connection("fail to connect " + self->addr_ + ": connect timeout");
            });
        }
        socket_->async_connect(endpoint_, [self = shared_from_this(), gen](const boost::system::error_code& ec) {
            if (gen != self->generation_ || self->state_ != State::kConnecting) return;
            self->connect_timer_->cancel();
            if (ec) return self->fail_connection("fail to connect " + self->addr_ + ": " + ec.message());
            boost::system::error_code ignored;
            self->socket_->set_option(tcp::no_delay(true), ignored);
            self->state_ = State::kConnected;
            // Bytes left from the previous connection would be taken for the start of a reply.
            self->rbuf_.clear();
            self->read();
            self->write();
        });
    }

    // The connection is gone: every call sent or waiting on it fails.
    void fail_connection(const std::string& why) {
        ++generation_;
        state_ = State::kIdle;
        if (socket_) {
            boost::system::error_code ec;
            socket_->close(ec);
        }
        if (connect_timer_) connect_timer_->cancel();
        outq_.clear();
        writing_ = false;
        http_order_.clear();
        parser_.reset();
        // The ids are copied first, because complete erases from the map being walked.
        std::vector<int64_t> ids;
        for (auto& [cid, p] : pending_) ids.push_back(cid);
        for (int64_t cid : ids) complete(cid, closing_ ? ELOGOFF : EFAILEDSOCKET, why, nullptr);
    }

    void write() {
        // One write at a time, since two overlapping async_write calls could mix their bytes on
        // the stream.
        if (writing_ || outq_.empty() || state_ != State::kConnected) return;
        writing_ = true;
        // Up to 64 requests go out in one gathered write: with 100 queued, 64 go first and the
        // handler sends the other 36. The buffers point into outq_, whose strings stay put when
        // start_call adds more at the back; after a successful write the handler removes just the
        // ones sent.
        size_t count = std::min<size_t>(outq_.size(), 64);
        std::vector<asio::const_buffer> bufs;
        for (size_t i = 0; i < count; ++i) bufs.emplace_back(asio::buffer(outq_[i]));
        uint64_t gen = generation_;
        asio::async_write(*socket_, bufs,
                          [self = shared_from_this(), gen, count](const boost::system::error_code& ec, size_t) {
                              if (gen != self->generation_) return;
                              self->writing_ = false;
                              if (ec) return self->fail_connection("connection to " + self->addr_ + " broke: " + ec.message());
                              for (size_t i = 0; i < count; ++i) self->outq_.pop_front();
                              self->write();
                          });
    }

    void read() {
        uint64_t gen = generation_;
        if (opts_.protocol.type == PROTOCOL_HTTP) {
            // A parser handles one message, so each reply gets a new one; rbuf_ is kept, as it may
            // already hold the start of the next reply.
            parser_.emplace();
            parser_->body_limit(256 * 1024 * 1024);
            http::async_read(*socket_, rbuf_, *parser_,
                             [self = shared_from_this(), gen](const boost::system::error_code& ec, size_t) {
                                 if (gen != self->generation_) return;
                                 if (ec) return self->fail_connection("connection to " + self->addr_ + " lost: " + ec.message());
                                 self->on_http_response();
                                 self->read();
                             });
            return;
        }
        socket_->async_read_some(rbuf_.prepare(64 * 1024),
                                 [self = shared_from_this(), gen](const boost::system::error_code& ec, size_t n) {
                                     if (gen != self->generation_) return;
                                     if (ec) return self->fail_connection("connection to " + self->addr_ + " lost: " + ec.message());
                                     self->rbuf_.commit(n);
                                     self->on_baidu_data();
                                 });
    }

    // One read may bring several frames or part of one. Whole frames are handled in turn, and when
    // the rest is incomplete the loop ends by reading more, keeping the partial bytes in rbuf_.
    void on_baidu_data() {
        for (;;) {
            auto d = rbuf_.data();
            std::string_view view(static_cast<const char*>(d.data()), d.size());
            baidu_std::Frame frame;
            size_t consumed = 0;
            baidu_std::Cut cut = baidu_std::cut_frame(view, 512 * 1024 * 1024, &frame, &consumed);
            if (cut == baidu_std::Cut::kNeedMore) return read();
            if (cut == baidu_std::Cut::kBad) return fail_connection("bad frame from " + addr_);
            rbuf_.consume(consumed);
            const wire::RpcMeta& meta = frame.meta;
            if (meta.has_response() && meta.response().error_code() != 0) {
                complete(meta.correlation_id(), meta.response().error_code(), meta.response().error_text(), nullptr);
                continue;
            }
            std::string payload = std::move(frame.payload);
            std::string attachment = std::move(frame.attachment);
            // The lambda runs only if the call is still pending; a reply after a timeout is
            // dropped and the response is not touched.
            complete(meta.correlation_id(), 0, "", [&](Pending& p) {
                if (!p.response->ParseFromString(payload)) {
                    p.cntl->SetFailed(ERESPONSE, "fail to parse the response");
                    return;
                }
                p.cntl->response_attachment().append(attachment);
            });
        }
    }

    void on_http_response() {
        http::response<http::string_body> res = parser_->release();
        parser_.reset();
        if (http_order_.empty()) return fail_connection("unexpected response from " + addr_);
        // The id is removed even when its call has timed out, so that later replies still meet
        // their own calls. With ids 7 and 8 sent and 7 timed out, the first reply takes 7,
        // complete ignores it, and the second goes to 8.
        int64_t cid = http_order_.front();
        http_order_.pop_front();
        int status = static_cast<int>(res.result_int());
        if (status != 200) {
            complete(cid, EHTTP, "HTTP " + std::to_string(status) + ": " + res.body(), nullptr);
        } else {
            complete(cid, 0, "", [&](Pending& p) {
                p.cntl->http_response().set_status_code(status);
                for (const auto& f : res) {
                    p.cntl->http_response().AppendHeader(std::string(f.name_string()), std::string(f.value()));
                }
                std::string error;
                if (!res.body().empty() && !JsonToProtoMessage(res.body(), p.response, &error)) {
                    p.cntl->SetFailed(ERESPONSE, "fail to parse the response: %s", error.c_str());
                }
            });
        }
        if (!res.keep_alive()) fail_connection("server closed the connection");
    }

    enum class State { kIdle, kConnecting, kConnected };

    tcp::endpoint endpoint_;
    std::string addr_;
    ChannelOptions opts_;
    asio::io_context ioc_;
    // Keeps run() from returning while the channel has nothing to do.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::atomic<int64_t> next_cid_{1};

    // I/O thread only.
    State state_ = State::kIdle;
    bool closing_ = false;
    uint64_t generation_ = 0;
    std::optional<tcp::socket> socket_;
    std::optional<asio::steady_timer> connect_timer_;
    beast::flat_buffer rbuf_;
    std::deque<std::string> outq_;
    bool writing_ = false;
    std::map<int64_t, Pending> pending_;
    std::deque<int64_t> http_order_;
    std::optional<http::response_parser<http::string_body>> parser_;
};

Channel::Channel() = default;

Channel::~Channel() {
    if (impl_) impl_->shutdown();
}

// Checks the address, resolves the name once, blocking, and starts the I/O thread. No connection
// is made yet, so 0 doesn't mean that the server answers. After a success, a second call returns
// -1.
int Channel::Init(const char* server_addr_and_port, const ChannelOptions* options) {
    if (impl_ || server_addr_and_port == nullptr) return -1;
    ChannelOptions opts = options ? *options : ChannelOptions();
    if (opts.protocol.type != PROTOCOL_BAIDU_STD && opts.protocol.type != PROTOCOL_HTTP) return -1;
    std::string addr(server_addr_and_port);
    // The last colon splits the text, so "[::1]:8000" gives "[::1]" and "8000"; the brackets come
    // off below because the resolver wants the bare address.
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return -1;
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    for (char c : port) {
        if (c < '0' || c > '9') return -1;
    }
    if (port.size() > 5 || std::stoi(port) > 65535) return -1;
    asio::io_context tmp;
    tcp::resolver resolver(tmp);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
    if (ec || results.empty()) return -1;
    tcp::endpoint ep = results.begin()->endpoint();
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {  // servers listen on IPv4; "localhost" may list ::1 first
            ep = r.endpoint();
            break;
        }
    }
    impl_ = std::make_shared<ChannelImpl>(ep, addr, opts);
    impl_->run();
    return 0;
}

// The request is read only before this returns, but the controller and response are used until the
// call ends.
void Channel::CallMethod(const pb::MethodDescriptor* method, pb::RpcController* controller,
                         const pb::Message* request, pb::Message* response, pb::Closure* done) {
    auto* cntl = static_cast<Controller*>(controller);
    auto finish_now = [&](int code, const char* text) {
        cntl->SetFailed(code, "%s", text);
        if (done) done->Run();
    };
    if (!impl_) return finish_now(EINTERNAL, "channel is not initialised");
    if (!request->IsInitialized()) return finish_now(EREQUEST, "missing required fields in request");
    int64_t cid = impl_->next_cid();
    std::string bytes;
    if (impl_->options().protocol.type == PROTOCOL_HTTP) {
        std::string body;
        Pb2JsonOptions opt;
        ProtoMessageToJson(*request, &body, opt);
        // The path uses the short service name: service Echo in package demo with method Get gives
        // "/Echo/Get", where baidu_std sends "demo.Echo".
        std::string target = "/" + method->service()->name() + "/" + method->name();
        bytes = "POST " + target + " HTTP/1.1\r\nHost: " + impl_->addr() +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
    } else {
        wire::RpcMeta meta;
        meta.mutable_request()->set_service_name(method->service()->full_name());
        meta.mutable_request()->set_method_name(method->name());
        if (cntl->log_id()) meta.mutable_request()->set_log_id(static_cast<int64_t>(cntl->log_id()));
        // on_baidu_data matches replies by this id, so they may arrive in any order.
        meta.set_correlation_id(cid);
        const IOBuf& att = cntl->request_attachment();
        if (!att.empty()) meta.set_attachment_size(static_cast<int32_t>(att.size()));
        bytes = baidu_std::pack_frame(meta, request->SerializeAsString(), att.view());
    }
    std::shared_ptr<Waiter> waiter;
    if (done == nullptr) waiter = std::make_shared<Waiter>();
    impl_->call(cntl, response, done, std::move(bytes), waiter, cid);
    if (waiter) {
        std::unique_lock<std::mutex> lock(waiter->mu);
        // The predicate also covers a call that ended before the wait began.
        waiter->cv.wait(lock, [&] { return waiter->done; });
    }
}

}  // namespace rpc
