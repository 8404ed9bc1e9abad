#pragma once
// One chunk of a chunked HTTP body (size line, data, CRLF): the form in which a source stores what
// HTTP players send, once for all of them.
#include "mediakit/Util/BufferPool.h"
#include "toolkit/Network/Buffer.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <string>

namespace mediakit {

// Built in place: the data is appended after room left for the size line, which goes right in
// front of the data once it is complete (seal), so the data is never moved.
class HttpChunkBuffer : public toolkit::Buffer {
public:
    // Room for expected_size bytes of data without growing.
    explicit HttpChunkBuffer(size_t expected_size = 0) {
        _str.reserve(roundedCapacity(kHeadRoom + expected_size + 2));
        _str.resize(kHeadRoom);
    }
    // Where the data is appended, until seal.
    std::string &body() { return _str; }
    // Writes the size line and the closing CRLF; the buffer is then what goes on the wire.
    void seal() {
        char head[kHeadRoom];
        char *end = std::to_chars(head, head + kHeadRoom - 2, _str.size() - kHeadRoom, 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        size_t len = size_t(end - head);
        _offset = kHeadRoom - len;
        memcpy(&_str[_offset], head, len);
        _str.append("\r\n", 2);
    }
    char *data() const override { return const_cast<char *>(_str.data()) + _offset; }
    size_t size() const override { return _str.size() - _offset; }

private:
    static constexpr size_t kHeadRoom = 16 + 2; // hex digits of a 64-bit size, CRLF
    std::string _str;
    size_t _offset = 0;
};

// A copy of data as one chunk.
inline toolkit::Buffer::Ptr makeHttpChunk(const char *data, size_t size) {
    auto chunk = std::make_shared<HttpChunkBuffer>(size);
    chunk->body().append(data, size);
    chunk->seal();
    return chunk;
}

} // namespace mediakit
