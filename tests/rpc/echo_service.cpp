/*
 * Answers the test calls, each through a closure guard that completes the call when the handler
 * returns. Echo can take the closure out of the guard and have a background task run it later.
 * Stream completes the call early, so that the headers leave, and a background task then writes
 * the body, sharing mu_, cv_ and the two stream flags with wait_stream_stopped(). That task uses
 * the service object, which therefore has to outlive it.
 */
#include "echo_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "rpc/base/bthread.h"
#include "rpc/closure_guard.h"
#include "rpc/errors.h"
#include "rpc/progressive_attachment.h"

EchoServiceImpl::~EchoServiceImpl() {
    if (destroyed_) destroyed_->store(true);
}

void EchoServiceImpl::Echo(google::protobuf::RpcController* base, const rpctest::EchoRequest* req,
                           rpctest::EchoResponse* res, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    auto* cntl = static_cast<rpc::Controller*>(base);
    if (!req->fail().empty()) {
        cntl->SetFailed(req->fail());
        return;
    }
    if (req->message() == "zeros") {  // as the node's handlers answer HTTP callers
        cntl->set_always_print_primitive_fields(true);
        cntl->set_jsonify_empty_array(true);
        cntl->http_response().set_content_type("application/json");
    }
    res->set_message(req->message());
    res->set_big(req->big());
    res->set_color(req->color());
    if (!cntl->request_attachment().empty()) cntl->response_attachment().append(cntl->request_attachment());
    if (req->sleep_ms() > 0) {
        int ms = req->sleep_ms();
        // release() takes the closure from the guard, which would otherwise complete the call on
        // return. The factor is 1000LL because 1000 times an int above 2147483 would overflow 32
        // bits.
        rpc::start_background([ms, done = guard.release()] {
            rpc::sleep_us(ms * 1000LL);
            done->Run();
        });
    }
}

void EchoServiceImpl::Stream(google::protobuf::RpcController* base, const rpctest::EchoRequest* req, rpctest::Empty*,
                             google::protobuf::Closure* done) {
    auto* cntl = static_cast<rpc::Controller*>(base);
    rpc::ClosureGuard guard(done);
    std::shared_ptr<rpc::ProgressiveAttachment> pa = cntl->CreateProgressiveAttachment(rpc::WAIT_FOR_STOP);
    if (!pa) {
        cntl->SetFailed("no progressive attachment");
        return;
    }
    // What the body needs is copied out of the request up to the guard's reset below, because the
    // request is gone after it.
    bool forever = req->message() == "forever";
    bool abort = req->message() == "abort";  // sends `big` bytes, then breaks the body off
    int64_t total = req->big();
    // "length=N": the body announced as N bytes, whatever is sent
    if (req->message().rfind("length=", 0) == 0) {
        // "length=" is 7 characters, so "length=1000" announces 1000. The header has to be set
        // before the headers leave.
        cntl->http_response().SetHeader("Content-Length", req->message().substr(7));
    }
    int file = req->file().empty() ? -1 : open(req->file().c_str(), O_RDONLY | O_CLOEXEC);
    guard.reset(nullptr);  // headers leave now and the call's objects go; the body follows
    rpc::start_background([this, pa, forever, abort, total, file]() mutable {
        // Shared with the stop notice, which may run after this task has returned and its locals
        // are gone.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        pa->NotifyOnStopped([this, stopped] {
            stopped->store(true);
            std::lock_guard<std::mutex> lock(mu_);
            stream_notified_ = true;
            cv_.notify_all();
        });
        std::string piece(64 * 1024, 'x');
        int64_t sent = 0;
        while (!stopped->load() && (forever || sent < total)) {
            size_t n = forever ? piece.size() : static_cast<size_t>(std::min<int64_t>(total - sent, 64 * 1024));
            // The byte at offset k of the generated body is 'a' + k % 26, so a reader can tell a
            // lost or repeated piece; offset 27 is 'b'.
            for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (sent + static_cast<int64_t>(i)) % 26);
            // from a file: its first bytes read and written, the rest as ranges of it
            const bool range = file >= 0 && sent > 0;
            if (file >= 0 && !range) n = static_cast<size_t>(std::max<ssize_t>(pread(file, piece.data(), 1000, 0), 0));
            if ((range ? pa->WriteFile(file, sent, n) : pa->Write(piece.data(), n)) != 0) {
                // Too much is queued already: sent has not moved, so after 10 ms the same stretch
                // is tried again.
                if (errno == rpc::EOVERCROWDED) {
                    rpc::sleep_us(10000);
                    continue;
                }
                stream_errno_.store(errno);
                break;
            }
            sent += static_cast<int64_t>(n);
        }
        if (file >= 0) close(file);  // the ranges still queued hold the file
        if (abort) pa->Abort();
        // Dropped before stream_ended_ is set, so a waiter that wakes finds this task done with
        // the attachment.
        pa.reset();
        std::lock_guard<std::mutex> lock(mu_);
        stream_ended_ = true;
        cv_.notify_all();
    });
}

void EchoServiceImpl::Other(google::protobuf::RpcController* base, const rpctest::Empty*, rpctest::Empty*,
                            google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    auto* cntl = static_cast<rpc::Controller*>(base);
    if (cntl->http_request().unresolved_path() == "empty") return;  // nothing to say
    cntl->http_response().set_content_type("text/plain");
    cntl->response_attachment().append("unresolved=" + cntl->http_request().unresolved_path());
}

bool EchoServiceImpl::wait_stream_stopped() {
    std::unique_lock<std::mutex> lock(mu_);
    // The task's end and the stop notice come in no fixed order, so both flags are awaited.
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stream_ended_ && stream_notified_; });
    return stream_ended_ && stream_notified_;
}
