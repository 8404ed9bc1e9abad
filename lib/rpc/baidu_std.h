#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc_meta.pb.h"

// Framing of the baidu_std protocol: "PRPC", body size (u32 BE), meta size (u32 BE), then the
// RpcMeta, the payload and the attachment.
namespace rpc::baidu_std {

constexpr size_t kHeaderSize = 12;

enum class Sniffed { kNeedMore, kBaiduStd, kHttp };
// Tells the protocol of a connection from its first bytes.
Sniffed sniff(std::string_view data);

struct Frame {
    wire::RpcMeta meta;
    std::string payload;
    std::string attachment;
};

enum class Cut { kOk, kNeedMore, kBad };
// Cuts one frame from the front of `data`. kBad for a wrong magic, sizes that do not add up,
// a body larger than `max_body`, or an unreadable meta. On kOk `*consumed` is the frame size.
Cut cut_frame(std::string_view data, size_t max_body, Frame* out, size_t* consumed);

// A whole frame ready to send.
std::string pack_frame(const wire::RpcMeta& meta, std::string_view payload, std::string_view attachment);

}  // namespace rpc::baidu_std
