/*
 * Recognises, cuts and builds length-prefixed frames in memory. A receiver can run sniff on the
 * first bytes, then cut_frame on its buffer, dropping *consumed bytes after each kOk; pack_frame
 * writes the same layout. Nothing is kept between calls, so after kNeedMore the call is repeated
 * with a longer buffer that starts at the same byte.
 */
#include "rpc/baidu_std.h"

#include <cstring>

namespace rpc::baidu_std {

namespace {

uint32_t get_be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void put_be32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

}  // namespace

Sniffed sniff(std::string_view data) {
    size_t n = data.size() < 4 ? data.size() : 4;
    if (n == 0) return Sniffed::kNeedMore;
    // Comparing only the bytes at hand settles a mismatch early: "PR" needs more, "GE" is already
    // kHttp.
    if (std::memcmp(data.data(), "PRPC", n) != 0) return Sniffed::kHttp;
    return n == 4 ? Sniffed::kBaiduStd : Sniffed::kNeedMore;
}

Cut cut_frame(std::string_view data, size_t max_body, Frame* out, size_t* consumed) {
    if (data.size() < kHeaderSize) {
        return sniff(data) == Sniffed::kHttp ? Cut::kBad : Cut::kNeedMore;
    }
    if (std::memcmp(data.data(), "PRPC", 4) != 0) return Cut::kBad;
    uint32_t body = get_be32(data.data() + 4);
    uint32_t meta = get_be32(data.data() + 8);
    // Tested before waiting for the body, so an oversized frame is refused from its header alone.
    // meta <= body also keeps the subtractions below from wrapping.
    if (meta > body || body > max_body) return Cut::kBad;
    if (data.size() - kHeaderSize < body) return Cut::kNeedMore;
    const char* p = data.data() + kHeaderSize;
    out->meta.Clear();
    if (!out->meta.ParseFromArray(p, static_cast<int>(meta))) return Cut::kBad;
    int64_t att = out->meta.attachment_size();
    if (att < 0 || att > static_cast<int64_t>(body - meta)) return Cut::kBad;
    // The payload has no size field of its own: body 100, meta 20 and attachment 30 leave 50
    // bytes.
    size_t payload = body - meta - static_cast<size_t>(att);
    out->payload.assign(p + meta, payload);
    out->attachment.assign(p + meta + payload, static_cast<size_t>(att));
    *consumed = kHeaderSize + body;
    return Cut::kOk;
}

std::string pack_frame(const wire::RpcMeta& meta, std::string_view payload, std::string_view attachment) {
    std::string m = meta.SerializeAsString();
    std::string out(kHeaderSize, '\0');
    std::memcpy(out.data(), "PRPC", 4);
    put_be32(out.data() + 4, static_cast<uint32_t>(m.size() + payload.size() + attachment.size()));
    put_be32(out.data() + 8, static_cast<uint32_t>(m.size()));
    out.reserve(kHeaderSize + m.size() + payload.size() + attachment.size());
    out += m;
    out += payload;
    out += attachment;
    return out;
}

}  // namespace rpc::baidu_std
