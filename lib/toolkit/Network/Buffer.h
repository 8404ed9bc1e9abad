#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include "toolkit/Util/util.h"

namespace toolkit {

// Bytes shared between writers and any number of readers. Once handed to a socket a buffer is
// treated as immutable: it may be in flight on many connections at once.
class Buffer {
public:
    using Ptr = std::shared_ptr<Buffer>;
    Buffer() = default;
    Buffer(const Buffer &) = default;
    Buffer &operator=(const Buffer &) = default;
    virtual ~Buffer() = default;

    virtual char *data() const = 0;
    virtual size_t size() const = 0;
    std::string toString() const { return std::string(data(), size()); }

private:
    ObjectStatistic<Buffer> _statistic;
};

// A heap block with a capacity and a used size.
class BufferRaw : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferRaw>;
    static Ptr create(size_t capacity = 0) { return std::make_shared<BufferRaw>(capacity); }

    explicit BufferRaw(size_t capacity = 0) { setCapacity(capacity); }
    BufferRaw(const char *data, size_t size) { assign(data, size); }
    BufferRaw(const BufferRaw &) = delete;
    BufferRaw &operator=(const BufferRaw &) = delete;

    char *data() const override { return _data.get(); }
    size_t size() const override { return _size; }
    size_t getCapacity() const { return _capacity; }

    // Grows the block (content is not kept).
    void setCapacity(size_t capacity) {
        if (capacity > _capacity || !_data) {
            _data.reset(new char[capacity + 1]);
            _capacity = capacity;
        }
    }
    // Sets the used size; throws std::out_of_range beyond the capacity.
    void setSize(size_t size);
    void assign(const char *data, size_t size) {
        setCapacity(size);
        if (size) {
            memcpy(_data.get(), data, size);
        }
        _data[size] = '\0';
        _size = size;
    }

private:
    std::unique_ptr<char[]> _data;
    size_t _size = 0;
    size_t _capacity = 0;
    ObjectStatistic<BufferRaw> _statistic;
};

// A buffer over a string it owns.
class BufferLikeString : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferLikeString>;
    BufferLikeString() = default;
    explicit BufferLikeString(std::string str) : _str(std::move(str)) {}
    BufferLikeString(const char *data, size_t size) : _str(data, size) {}

    char *data() const override { return const_cast<char *>(_str.data()); }
    size_t size() const override { return _str.size(); }
    std::string &str() { return _str; }
    const std::string &str() const { return _str; }

private:
    std::string _str;
    ObjectStatistic<BufferLikeString> _statistic;
};

// A part of another buffer, keeping it alive.
class BufferView : public Buffer {
public:
    BufferView(Buffer::Ptr parent, size_t offset, size_t size)
        : _parent(std::move(parent)), _data(_parent->data() + offset), _size(size) {}

    char *data() const override { return _data; }
    size_t size() const override { return _size; }

private:
    Buffer::Ptr _parent;
    char *_data;
    size_t _size;
};

// A batch of buffers written with one scatter write (counted for statistics).
class BufferList;

inline void BufferRaw::setSize(size_t size) {
    if (size > _capacity) {
        throw std::out_of_range("BufferRaw::setSize beyond capacity");
    }
    _size = size;
}

} // namespace toolkit
