/*
 * Hands out response bodies piece by piece, moving an offset forward until nothing is left and
 * null is returned. Pieces of a text or of a mapped file share ownership of the storage, so they
 * may outlive the body; an unmapped file is copied into a new buffer for each read.
 */
#include "mediakit/Http/HttpBody.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mediakit {

namespace {
// A slice of a mapping that keeps the mapping alive.
class BufferMapped : public toolkit::Buffer {
public:
    BufferMapped(std::shared_ptr<char> map, char *data, size_t size) : _map(std::move(map)), _data(data), _size(size) {}
    char *data() const override { return _data; }
    size_t size() const override { return _size; }

private:
    std::shared_ptr<char> _map;
    char *_data;
    size_t _size;
};
} // namespace

toolkit::Buffer::Ptr HttpStringBody::readData(size_t size) {
    size = std::min(size, _text->size() - _offset);
    if (!size) return nullptr;
    auto buf = std::make_shared<toolkit::BufferView>(_text, _offset, size);
    _offset += size;
    return buf;
}

HttpFileBody::HttpFileBody(const std::string &path, bool use_mmap, uint64_t offset, int64_t max_size) {
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // A directory or device is refused too. Both _offset and _end stay 0 then, so readData returns
    // null.
    if (_fd < 0 || fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    _ok = true;
    _file_size = uint64_t(st.st_size);
    _offset = std::min<uint64_t>(offset, _file_size);
    // For a 1000-byte file, offset 900 and max_size 500 leave 100 bytes. An offset past the end
    // gives an empty body while ok() is still true.
    _end = max_size < 0 ? _file_size : std::min<uint64_t>(_file_size, _offset + uint64_t(max_size));
    // An empty file cannot be mapped. If mapping fails, _map stays empty and readData falls back
    // to pread.
    if (use_mmap && _file_size > 0) {
        void *p = mmap(nullptr, _file_size, PROT_READ, MAP_SHARED, _fd, 0);
        if (p != MAP_FAILED) {
            size_t len = _file_size;
            _map = std::shared_ptr<char>(static_cast<char *>(p), [len](char *ptr) { munmap(ptr, len); });
        }
    }
}

HttpFileBody::~HttpFileBody() {
    if (_fd >= 0) ::close(_fd);
}

toolkit::Buffer::Ptr HttpFileBody::readData(size_t size) {
    size = size_t(std::min<uint64_t>(size, _end - _offset));
    if (!size) return nullptr;
    if (_map) {
        auto buf = std::make_shared<BufferMapped>(_map, _map.get() + _offset, size);
        _offset += size;
        return buf;
    }
    auto buf = toolkit::BufferRaw::create(size);
    ssize_t n = pread(_fd, buf->data(), size, off_t(_offset));
    if (n <= 0) {
        _offset = _end; // read error: end the body
        return nullptr;
    }
    // A read may bring fewer bytes than asked; the offset moves by the real count, so the next
    // call continues there.
    buf->setSize(size_t(n));
    _offset += uint64_t(n);
    return buf;
}

} // namespace mediakit
