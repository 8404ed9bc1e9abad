/*
 * Holds bytes in one contiguous std::string, so appending copies data in and to_string() copies it
 * all out.
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rpc {

// Byte buffer used for attachments and bodies.
class IOBuf {
public:
    IOBuf() = default;
    explicit IOBuf(std::string data) : data_(std::move(data)) {}

    void append(const void* data, size_t n) { data_.append(static_cast<const char*>(data), n); }
    void append(std::string_view s) { data_.append(s); }
    void append(const IOBuf& other) { data_.append(other.data_); }
    void clear() { data_.clear(); }
    void swap(IOBuf& other) { data_.swap(other.data_); }
    size_t size() const { return data_.size(); }
    size_t length() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    std::string to_string() const { return data_; }
    // Borrows the buffer's own memory: the view dangles once the buffer is destroyed, and
    // appending, clearing, swapping or releasing can invalidate it.
    std::string_view view() const { return data_; }
    // Moves the content out, leaving the buffer empty.
    std::string release() { return std::move(data_); }

private:
    std::string data_;
};

}  // namespace rpc
