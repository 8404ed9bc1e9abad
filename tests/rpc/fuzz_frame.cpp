// Protocol sniffing and baidu_std frame cutting on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rpc/baidu_std.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (rpc::baidu_std::sniff(in) != rpc::baidu_std::Sniffed::kBaiduStd) return 0;
    rpc::baidu_std::Frame frame;
    for (;;) {
        size_t consumed = 0;
        if (rpc::baidu_std::cut_frame(in, 1 << 20, &frame, &consumed) != rpc::baidu_std::Cut::kOk) break;
        // A cut that took nothing would loop forever, and one past the input would break
        // remove_prefix.
        if (consumed == 0 || consumed > in.size()) __builtin_trap();
        // Whatever was cut must survive a round trip: packed again, it has to cut as a frame under
        // the same 1 MiB limit.
        std::string again = rpc::baidu_std::pack_frame(frame.meta, frame.payload, frame.attachment);
        rpc::baidu_std::Frame copy;
        size_t n = 0;
        if (rpc::baidu_std::cut_frame(again, 1 << 20, &copy, &n) != rpc::baidu_std::Cut::kOk) __builtin_trap();
        in.remove_prefix(consumed);
    }
    return 0;
}
