#pragma once
// AMF0 values, encoder and decoder (the command and metadata encoding of RTMP and FLV).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mediakit {

class AmfValue {
public:
    enum Type { Number, Boolean, String, Object, Null, Undefined, EcmaArray, StrictArray };

    AmfValue(Type t = Null) : _type(t) {}
    AmfValue(double v) : _type(Number), _num(v) {}
    AmfValue(bool v) : _type(Boolean), _num(v ? 1 : 0) {}
    AmfValue(const char *s) : _type(String), _str(s) {}
    AmfValue(std::string s) : _type(String), _str(std::move(s)) {}

    Type type() const { return _type; }
    double number() const { return _num; }
    bool boolean() const { return _num != 0; }
    const std::string &str() const { return _str; }

    // Object and ECMA array members, in order.
    AmfValue &set(const std::string &key, AmfValue v);
    // Member by name; a Null value when absent or not an object.
    const AmfValue &operator[](const std::string &key) const;
    const std::vector<std::pair<std::string, AmfValue>> &members() const { return _members; }
    std::vector<std::pair<std::string, AmfValue>> &members() { return _members; }
    // Strict array items.
    std::vector<AmfValue> &items() { return _items; }
    const std::vector<AmfValue> &items() const { return _items; }

private:
    Type _type;
    double _num = 0;
    std::string _str;
    std::vector<std::pair<std::string, AmfValue>> _members;
    std::vector<AmfValue> _items;
};

class AmfEncoder {
public:
    AmfEncoder &operator<<(const AmfValue &v);
    const std::string &data() const { return _buf; }
    std::string take() { return std::move(_buf); }

private:
    void writeString(const std::string &s, bool with_marker);
    std::string _buf;
};

class AmfDecoder {
public:
    // Nesting deeper than this is refused.
    static constexpr int kMaxDepth = 32;

    AmfDecoder(const uint8_t *data, size_t size) : _p(data), _end(data + size) {}
    // Reads the next value; throws std::invalid_argument on truncated or malformed input.
    AmfValue load();
    bool done() const { return _p >= _end; }

private:
    AmfValue load(int depth);
    std::string readString(size_t len_bytes);
    void need(size_t n) const;

    const uint8_t *_p;
    const uint8_t *_end;
};

} // namespace mediakit
