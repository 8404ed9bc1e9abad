#pragma once
// Bodies of HTTP responses: text, or a file region read in pieces (memory-mapped when asked).
#include "toolkit/Network/Buffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace mediakit {

class HttpBody {
public:
    using Ptr = std::shared_ptr<HttpBody>;
    virtual ~HttpBody() = default;
    // Bytes left to read, -1 when unknown.
    virtual int64_t remainSize() = 0;
    // Up to size bytes; null or empty at the end.
    virtual toolkit::Buffer::Ptr readData(size_t size) = 0;
    // Whether the whole body is held in memory already, so that a piece of any size costs no read.
    virtual bool inMemory() const { return false; }
};

// A text in memory, from a string or a buffer that holds it. The pieces it reads are views of the
// text, not copies.
class HttpStringBody : public HttpBody {
public:
    explicit HttpStringBody(std::string str) : _text(std::make_shared<toolkit::BufferLikeString>(std::move(str))) {}
    explicit HttpStringBody(toolkit::Buffer::Ptr text) : _text(std::move(text)) {}
    int64_t remainSize() override { return int64_t(_text->size() - _offset); }
    toolkit::Buffer::Ptr readData(size_t size) override;
    bool inMemory() const override { return true; }

private:
    toolkit::Buffer::Ptr _text;
    size_t _offset = 0;
};

class HttpFileBody : public HttpBody {
public:
    using Ptr = std::shared_ptr<HttpFileBody>;
    // The file from offset, max_size bytes at most (-1: to the end). A file that cannot be opened
    // gives an empty body; see ok().
    HttpFileBody(const std::string &path, bool use_mmap = true, uint64_t offset = 0, int64_t max_size = -1);
    ~HttpFileBody() override;
    bool ok() const { return _ok; }
    uint64_t fileSize() const { return _file_size; }
    int64_t remainSize() override { return int64_t(_end - _offset); }
    toolkit::Buffer::Ptr readData(size_t size) override;

private:
    bool _ok = false;
    int _fd = -1;
    uint64_t _file_size = 0;
    uint64_t _offset = 0;
    uint64_t _end = 0;
    std::shared_ptr<char> _map; // whole file mapping shared with the buffers handed out
};

} // namespace mediakit
