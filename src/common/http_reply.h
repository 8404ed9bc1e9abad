#pragma once

#include <string>

#include "rpc/controller.h"
#include "rpc/iobuf.h"

// HTTP callers of a protobuf service get every field, zeros and empty lists included, as JSON;
// calls over the binary protocol are left alone.
void json_reply_for_http(google::protobuf::RpcController* controller);

// Sets the HTTP content type and status of a reply and makes body its attachment.
void http_reply(rpc::Controller* cntl, rpc::IOBuf& body, const std::string& content_type, int status);
void http_reply(rpc::Controller* cntl, const std::string& body, const std::string& content_type, int status);

// HTTP callers of a protobuf service get every field, zeros and empty lists included, as JSON.
void json_reply(google::protobuf::RpcController* controller);
