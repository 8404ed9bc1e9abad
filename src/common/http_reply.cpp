/*
 * Fills in the HTTP side of RPC replies. Two functions set the JSON options of a protobuf reply,
 * and the http_reply() overloads write a complete body with its content type and status.
 */
#include "common/http_reply.h"

void json_reply_for_http(google::protobuf::RpcController* controller) {
    auto* cntl = static_cast<rpc::Controller*>(controller);
    // A null controller is ignored. Any other must really be an rpc::Controller, as the cast does
    // not check.
    if (cntl == nullptr || cntl->request_protocol() != rpc::PROTOCOL_HTTP) return;
    cntl->set_always_print_primitive_fields(true);
    cntl->set_jsonify_empty_array(true);
    cntl->http_response().set_content_type("application/json");
}

void http_reply(rpc::Controller* cntl, rpc::IOBuf& body, const std::string& content_type, int status) {
    cntl->http_response().set_content_type(content_type);
    cntl->http_response().set_status_code(status);
    // Swapping avoids a copy, but the caller's body then holds what the attachment held before.
    cntl->response_attachment().swap(body);
}

void http_reply(rpc::Controller* cntl, const std::string& body, const std::string& content_type, int status) {
    cntl->http_response().set_content_type(content_type);
    cntl->http_response().set_status_code(status);
    // append() adds to what is there, so earlier content must go first.
    cntl->response_attachment().clear();
    cntl->response_attachment().append(body);
}

void json_reply(google::protobuf::RpcController* controller) {
    auto* cntl = static_cast<rpc::Controller*>(controller);
    if (cntl == nullptr || cntl->request_protocol() != rpc::PROTOCOL_HTTP) return;
    cntl->set_always_print_primitive_fields(true);
    cntl->set_jsonify_empty_array(true);
    cntl->http_response().set_content_type("application/json");
}
