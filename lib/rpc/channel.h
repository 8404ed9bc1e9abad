#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/controller.h"

namespace rpc {

// Protocol of a channel; assignable from the names "baidu_std" and "http".
struct AdaptiveProtocolType {
    AdaptiveProtocolType() = default;
    AdaptiveProtocolType(ProtocolType t) : type(t) {}  // NOLINT: implicit on purpose
    AdaptiveProtocolType(const char* name);            // NOLINT: unknown names give PROTOCOL_UNKNOWN
    AdaptiveProtocolType(const std::string& name) : AdaptiveProtocolType(name.c_str()) {}  // NOLINT
    operator ProtocolType() const { return type; }  // NOLINT
    ProtocolType type = PROTOCOL_BAIDU_STD;
};

struct ChannelOptions {
    int32_t connect_timeout_ms = 200;
    int32_t timeout_ms = 500;  // per call unless the controller sets its own; <= 0 waits forever
    AdaptiveProtocolType protocol;
};

class ChannelImpl;

// A client of one server address over one connection, made lazily and remade after a loss.
// Thread-safe; used through generated stubs. Completions of asynchronous calls run on the worker
// pool, never on the I/O thread.
class Channel : public google::protobuf::RpcChannel {
public:
    Channel();
    ~Channel() override;  // fails the calls still pending

    // `server_addr_and_port` is "ip:port" or "host:port". Returns 0 or -1.
    int Init(const char* server_addr_and_port, const ChannelOptions* options);

    // `controller` must be an rpc::Controller. With `done` null the call blocks until it ends.
    void CallMethod(const google::protobuf::MethodDescriptor* method,
                    google::protobuf::RpcController* controller,
                    const google::protobuf::Message* request, google::protobuf::Message* response,
                    google::protobuf::Closure* done) override;

private:
    std::shared_ptr<ChannelImpl> impl_;
};

}  // namespace rpc
