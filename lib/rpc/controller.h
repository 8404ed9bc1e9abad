#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rpc/endpoint.h"
#include "rpc/http_header.h"
#include "rpc/iobuf.h"

namespace rpc {

class ProgressiveAttachment;
class ProgressiveSink;

enum ProtocolType {
    PROTOCOL_UNKNOWN = 0,
    PROTOCOL_BAIDU_STD = 1,
    PROTOCOL_HTTP = 7,
};

// Stop style asked for by callers of CreateProgressiveAttachment. Both end the same way here:
// the final chunk goes when the last reference is dropped, and a broken connection stops writes.
enum StopStyle {
    FORCE_STOP = 0,
    WAIT_FOR_STOP = 1,
};

// Per-call state on both sides: errors, HTTP headers, attachments, deadline, peers.
class Controller : public google::protobuf::RpcController {
public:
    Controller();
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // google::protobuf::RpcController
    void Reset() override;
    bool Failed() const override { return error_code_ != 0; }
    std::string ErrorText() const override { return error_text_; }
    void StartCancel() override {}
    void SetFailed(const std::string& reason) override;
    bool IsCanceled() const override { return false; }
    void NotifyOnCancel(google::protobuf::Closure* callback) override;

    // Fails the call with a code and a printf-style text.
    void SetFailed(int error_code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    int ErrorCode() const { return error_code_; }

    HttpHeader& http_request() { return http_request_; }
    const HttpHeader& http_request() const { return http_request_; }
    HttpHeader& http_response() { return http_response_; }
    const HttpHeader& http_response() const { return http_response_; }

    IOBuf& request_attachment() { return request_attachment_; }
    IOBuf& response_attachment() { return response_attachment_; }

    // JSON replies: print scalar fields holding zero / empty repeated fields as [].
    void set_always_print_primitive_fields(bool v) { always_print_primitive_fields_ = v; }
    bool always_print_primitive_fields() const { return always_print_primitive_fields_; }
    void set_jsonify_empty_array(bool v) { jsonify_empty_array_ = v; }
    bool jsonify_empty_array() const { return jsonify_empty_array_; }

    ProtocolType request_protocol() const { return protocol_; }
    void set_request_protocol(ProtocolType p) { protocol_ = p; }

    const EndPoint& remote_side() const { return remote_side_; }
    const EndPoint& local_side() const { return local_side_; }

    // Client side: deadline of this call; -1 takes the channel's.
    void set_timeout_ms(int64_t ms) { timeout_ms_ = ms; }
    int64_t timeout_ms() const { return timeout_ms_; }
    void set_log_id(uint64_t id) { log_id_ = id; }
    uint64_t log_id() const { return log_id_; }
    int64_t latency_us() const { return latency_us_; }

    // Server side, HTTP only: after done runs, the body is sent chunked from what is written to the
    // returned attachment; the last chunk goes when the last reference is dropped.
    std::shared_ptr<ProgressiveAttachment> CreateProgressiveAttachment(StopStyle style = FORCE_STOP);
    bool has_progressive_attachment() const { return sink_ != nullptr; }

    // Framework side.
    void set_remote_side(const EndPoint& ep) { remote_side_ = ep; }
    void set_local_side(const EndPoint& ep) { local_side_ = ep; }
    void set_latency_us(int64_t us) { latency_us_ = us; }
    const std::shared_ptr<ProgressiveSink>& progressive_sink() const { return sink_; }

private:
    int error_code_ = 0;
    std::string error_text_;
    HttpHeader http_request_;
    HttpHeader http_response_;
    IOBuf request_attachment_;
    IOBuf response_attachment_;
    bool always_print_primitive_fields_ = false;
    bool jsonify_empty_array_ = false;
    ProtocolType protocol_ = PROTOCOL_UNKNOWN;
    EndPoint remote_side_;
    EndPoint local_side_;
    int64_t timeout_ms_ = -1;
    uint64_t log_id_ = 0;
    int64_t latency_us_ = 0;
    std::shared_ptr<ProgressiveSink> sink_;
};

}  // namespace rpc
