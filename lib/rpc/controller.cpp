/*
 * Holds the state of one call: error, HTTP messages, attachments, timeout and latency. Reset
 * brings it back to the start for reuse. Both SetFailed forms add to the text, separated by "; ",
 * and turn a code of 0 into EINTERNAL, so a failure can't look like success.
 */
#include "rpc/controller.h"

#include <cstdarg>
#include <cstdio>

#include "rpc/errors.h"
#include "rpc/progressive_attachment.h"
#include "rpc/progressive_sink.h"

namespace rpc {

Controller::Controller() = default;
Controller::~Controller() = default;

void Controller::Reset() {
    error_code_ = 0;
    error_text_.clear();
    http_request_.Clear();
    http_response_.Clear();
    request_attachment_.clear();
    response_attachment_.clear();
    always_print_primitive_fields_ = false;
    jsonify_empty_array_ = false;
    protocol_ = PROTOCOL_UNKNOWN;
    remote_side_ = EndPoint();
    local_side_ = EndPoint();
    // Negative means unset, so the channel's own timeout applies.
    timeout_ms_ = -1;
    log_id_ = 0;
    latency_us_ = 0;
    sink_.reset();
}

void Controller::SetFailed(const std::string& reason) {
    if (error_code_ == 0) error_code_ = EINTERNAL;
    if (!error_text_.empty()) error_text_ += "; ";
    error_text_ += reason;
}

void Controller::SetFailed(int error_code, const char* fmt, ...) {
    // Longer text is cut to 1023 characters.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // The latest code replaces an earlier one here, while the overload above keeps it.
    error_code_ = error_code == 0 ? EINTERNAL : error_code;
    if (!error_text_.empty()) error_text_ += "; ";
    error_text_ += buf;
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
    // Calls are not cancelled here; the callback runs at once as protobuf allows.
    if (callback) callback->Run();
}

std::shared_ptr<ProgressiveAttachment> Controller::CreateProgressiveAttachment(StopStyle) {
    // At most one attachment until Reset, and only over HTTP; otherwise the caller gets null.
    if (protocol_ != PROTOCOL_HTTP || sink_) return nullptr;
    sink_ = std::make_shared<ProgressiveSink>();
    return std::make_shared<ProgressiveAttachment>(sink_);
}

}  // namespace rpc
