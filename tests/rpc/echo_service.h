#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "echo.pb.h"
#include "rpc/controller.h"

// Test service. Echo: copies message, big and color back (message "zeros" asks for zero
// fields and empty arrays in JSON); "fail" fails the call with that text;
// sleep_ms > 0 replies later from a background task. Stream (HTTP): a chunked body of `big`
// bytes (from `file` when set: its first 1000 bytes written, then ranges of it up to `big`), or
// with message "forever" writes until the client is gone. Other: replies the
// unresolved path as the body, or nothing at all for the path "empty".
class EchoServiceImpl : public rpctest::EchoService {
public:
    explicit EchoServiceImpl(std::atomic<bool>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~EchoServiceImpl() override;

    void Echo(google::protobuf::RpcController* cntl, const rpctest::EchoRequest* req, rpctest::EchoResponse* res,
              google::protobuf::Closure* done) override;
    void Stream(google::protobuf::RpcController* cntl, const rpctest::EchoRequest* req, rpctest::Empty* res,
                google::protobuf::Closure* done) override;
    void Other(google::protobuf::RpcController* cntl, const rpctest::Empty* req, rpctest::Empty* res,
               google::protobuf::Closure* done) override;

    // Waits until a "forever" stream has ended; true when its stop notice ran. Gives up after 10 s.
    bool wait_stream_stopped();
    int stream_write_errno() const { return stream_errno_.load(); }

private:
    std::atomic<bool>* destroyed_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stream_ended_ = false;
    bool stream_notified_ = false;
    std::atomic<int> stream_errno_{0};
};
