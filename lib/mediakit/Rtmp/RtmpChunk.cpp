/*
 * Turns received RTMP bytes into messages, and messages and handshake parts into bytes to send.
 * The chunk reader keeps one state for each chunk stream id, so chunks of different streams may
 * interleave, and it hands a message to the output once its body is complete. The chunk and
 * handshake inputs share one contract: they return how many bytes they used, and the caller keeps
 * the rest and offers it again with more data behind it.
 */
#include "mediakit/Rtmp/RtmpChunk.h"
#include "mediakit/Util/BufferPool.h"

#include <chrono>
#include <random>
#include <stdexcept>

namespace mediakit {

namespace {
uint32_t be(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}
void putBe(std::string &b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(char(v >> (8 * i)));
}
// Ids 64 to 319 take one extra byte and larger ones two, low byte first: 320 is sent as 256, bytes
// 0x00 0x01, after a first byte whose low six bits are 1. Ids 0 and 1 cannot be sent, since those
// values mark the longer forms.
void putBasicHeader(std::string &b, int fmt, uint32_t csid) {
    if (csid < 64) {
        b.push_back(char((fmt << 6) | csid));
    } else if (csid < 320) {
        b.push_back(char(fmt << 6));
        b.push_back(char(csid - 64));
    } else {
        b.push_back(char((fmt << 6) | 1));
        b.push_back(char((csid - 64) & 0xFF));
        b.push_back(char((csid - 64) >> 8));
    }
}
}  // namespace

size_t RtmpChunkReader::input(const uint8_t *data, size_t size) {
    size_t used = 0;
    while (used < size) {
        const uint8_t *p = data + used;
        size_t left = size - used;
        int fmt = p[0] >> 6;
        uint32_t csid = p[0] & 0x3F;
        size_t pos = 1;
        if (csid == 0) {
            if (left < 2) break;
            csid = 64 + p[1];
            pos = 2;
        } else if (csid == 1) {
            if (left < 3) break;
            csid = 64 + p[1] + 256u * p[2];
            pos = 3;
        }
        static const size_t kHeaderSize[4] = {11, 7, 3, 0};
        if (left < pos + kHeaderSize[fmt]) break;
        auto it = _streams.find(csid);
        bool known = it != _streams.end() && it->second.started;
        if (!known) {
            if (fmt != 0) throw std::invalid_argument("chunk continues an unknown chunk stream");
            if (it == _streams.end() && _streams.size() >= kMaxChunkStreams) {
                throw std::invalid_argument("too many chunk streams");
            }
        }
        Stream &s = _streams[csid];
        // A non-empty body means a message is under way, and only type 3 may follow until it is
        // complete. A type 3 chunk on an empty body starts a new message with the previous length,
        // type and stream id.
        bool continuation = fmt == 3 && !s.body.empty();
        if (!s.body.empty() && fmt != 3) throw std::invalid_argument("new message header inside a message");
        // header fields are staged and committed only once the whole chunk is there
        uint32_t ts_field = 0, length = s.length, stream_id = s.stream_id;
        uint8_t type = s.type;
        bool extended = s.extended;
        if (fmt <= 2) {
            ts_field = be(p + pos, 3);
            extended = ts_field == 0xFFFFFF;
        }
        if (fmt <= 1) {
            length = be(p + pos + 3, 3);
            type = p[pos + 6];
            if (length > kMaxMessageSize) throw std::invalid_argument("message too large");
        }
        if (fmt == 0) {
            stream_id = uint32_t(p[pos + 7]) | (uint32_t(p[pos + 8]) << 8) | (uint32_t(p[pos + 9]) << 16) |
                        (uint32_t(p[pos + 10]) << 24);
        }
        pos += kHeaderSize[fmt];
        // A type 3 chunk repeats the extended time stamp if the last header with a time stamp had
        // one; the four bytes are skipped, or they would be taken for body.
        if (extended) {
            if (left < pos + 4) break;
            if (fmt <= 2) ts_field = be(p + pos, 4);
            pos += 4;
        }
        // With chunk size 128 a 300-byte message arrives as 128, 128 and 44 bytes. The subtraction
        // cannot wrap: a message under way keeps its length, and otherwise the body is empty.
        size_t want = std::min<size_t>(_chunk_size, length - s.body.size());
        if (left < pos + want) break;
        // The time moves once per message, at its first chunk. Type 0 sets it, types 1 and 2 add
        // their delta, and a type 3 that starts a message adds the last delta again, which is 0
        // after a type 0.
        if (!continuation) {
            if (fmt == 0) {
                s.timestamp = ts_field;
                s.delta = 0;
            } else if (fmt <= 2) {
                s.delta = ts_field;
                s.timestamp += ts_field;
            } else {
                s.timestamp += s.delta;
            }
        }
        s.length = length;
        s.type = type;
        s.stream_id = stream_id;
        s.extended = extended;
        s.started = true;
        s.body.append(reinterpret_cast<const char *>(p + pos), want);
        used += pos + want;
        if (s.body.size() < s.length) continue;
        RtmpMessage msg;
        msg.csid = csid;
        msg.type = s.type;
        msg.stream_id = s.stream_id;
        msg.timestamp = s.timestamp;
        msg.body = std::move(s.body);
        // A moved-from string is not sure to be empty, and the next chunk relies on an empty body
        // to know that a new message starts.
        s.body.clear();
        if (msg.type == kRtmpSetChunkSize) {
            if (msg.body.size() < 4) throw std::invalid_argument("short set chunk size");
            uint32_t n = be(reinterpret_cast<const uint8_t *>(msg.body.data()), 4) & 0x7FFFFFFF;
            if (n == 0 || n > 0xFFFFFF) throw std::invalid_argument("bad chunk size");
            // Applies from the next chunk on, even one in the same data.
            _chunk_size = n;
        } else if (msg.type == kRtmpAbort && msg.body.size() >= 4) {
            auto a = _streams.find(be(reinterpret_cast<const uint8_t *>(msg.body.data()), 4));
            if (a != _streams.end()) a->second.body.clear();
        }
        _out(std::move(msg));
    }
    return used;
}

std::string makeRtmpChunks(uint32_t csid, uint8_t type, uint32_t stream_id, uint32_t ts, const uint8_t *body,
                           size_t size, size_t chunk_size) {
    std::string out;
    bool ext = ts >= 0xFFFFFF;
    // Leaves room for up to three header bytes per chunk, plus four of extended time: 300 bytes in
    // chunks of 128 need 300 + 16 + 3 * 3 = 325 before rounding. chunk_size must not be 0, as it
    // divides here.
    out.reserve(roundedCapacity(size + 16 + (size / chunk_size + 1) * (ext ? 7 : 3)));
    putBasicHeader(out, 0, csid);
    putBe(out, ext ? 0xFFFFFF : ts, 3);
    putBe(out, uint32_t(size), 3);
    out.push_back(char(type));
    for (int i = 0; i < 4; ++i) out.push_back(char(stream_id >> (8 * i)));
    if (ext) putBe(out, ts, 4);
    size_t off = 0;
    while (true) {
        size_t n = std::min(chunk_size, size - off);
        out.append(reinterpret_cast<const char *>(body) + off, n);
        off += n;
        // Tested after the append, so an empty body still gets its one chunk and a body of exactly
        // chunk_size gets no empty second one.
        if (off >= size) break;
        putBasicHeader(out, 3, csid);
        if (ext) putBe(out, ts, 4);
    }
    return out;
}

// Each call takes at most one step, so a C2 that came along with C1 stays unused until the next
// call. C2 is accepted by its length; its bytes are not compared.
size_t RtmpHandshake::input(const uint8_t *data, size_t size, std::string &reply) {
    if (_state == WaitC0C1) {
        if (size >= 1 && data[0] != 3) throw std::invalid_argument("unsupported RTMP version");
        if (size < 1 + kSize) return 0;
        reply.clear();
        reply.reserve(1 + 2 * kSize);
        reply.push_back(3);
        // S1: time, zero version (tells clients that no digest is used), random bytes
        auto now = uint32_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        putBe(reply, now, 4);
        putBe(reply, 0, 4);
        std::mt19937 rng(now);
        for (size_t i = 8; i < kSize; ++i) reply.push_back(char(rng()));
        // S2: echo of C1
        reply.append(reinterpret_cast<const char *>(data + 1), kSize);
        _state = WaitC2;
        return 1 + kSize;
    }
    if (_state == WaitC2) {
        if (size < kSize) return 0;
        _state = Done;
        return kSize;
    }
    return 0;
}

std::string RtmpClientHandshake::hello() {
    std::string out;
    out.reserve(1 + RtmpHandshake::kSize);
    out.push_back(3);
    auto now = uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    putBe(out, now, 4);
    putBe(out, 0, 4);
    std::mt19937 rng(now);
    for (size_t i = 8; i < RtmpHandshake::kSize; ++i) out.push_back(char(rng()));
    return out;
}

size_t RtmpClientHandshake::input(const uint8_t *data, size_t size, std::string &reply) {
    if (_done) return 0;
    if (size >= 1 && data[0] != 3) throw std::invalid_argument("unsupported RTMP version");
    // S0, S1 and S2 are taken together, as 3073 bytes.
    if (size < 1 + 2 * RtmpHandshake::kSize) return 0;
    // C2: echo of S1
    reply.assign(reinterpret_cast<const char *>(data + 1), RtmpHandshake::kSize);
    _done = true;
    return 1 + 2 * RtmpHandshake::kSize;
}

}  // namespace mediakit
