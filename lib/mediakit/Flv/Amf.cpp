/*
 * Holds AMF0 values as a tree and converts them to and from bytes. The encoder appends to one
 * buffer and calls itself for members and items. The decoder moves a single cursor forward, checks
 * the bytes left before each read, and recurses with a depth count. Errors leave it as
 * std::invalid_argument, with the cursor wherever reading stopped, so a decoder is not fit for
 * further loads after a throw.
 */
#include "mediakit/Flv/Amf.h"

#include <cstring>
#include <stdexcept>

namespace mediakit {

namespace {
enum Marker : uint8_t {
    kNumber = 0x00, kBoolean = 0x01, kString = 0x02, kObject = 0x03, kNull = 0x05, kUndefined = 0x06,
    kReference = 0x07, kEcmaArray = 0x08, kObjectEnd = 0x09, kStrictArray = 0x0A, kDate = 0x0B,
    kLongString = 0x0C,
};

void putBe(std::string &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(char(v >> (8 * i)));
}
} // namespace

// A known key keeps its place and gets the new value; a new key goes last, which may move the
// members and invalidate references from operator[].
AmfValue &AmfValue::set(const std::string &key, AmfValue v) {
    for (auto &m : _members) {
        if (m.first == key) {
            m.second = std::move(v);
            return *this;
        }
    }
    _members.emplace_back(key, std::move(v));
    return *this;
}

const AmfValue &AmfValue::operator[](const std::string &key) const {
    // Shared by all failed lookups, so the returned reference stays valid and chained lookups such
    // as v["a"]["b"] end in Null instead of failing.
    static const AmfValue null;
    for (auto &m : _members) {
        if (m.first == key) return m.second;
    }
    return null;
}

void AmfEncoder::writeString(const std::string &s, bool with_marker) {
    // The short form has a 2-byte length, so 65535 bytes is its limit; from 65536 on, the long
    // marker and a 4-byte length are used.
    if (s.size() > 0xFFFF) {
        if (with_marker) _buf.push_back(char(kLongString));
        putBe(_buf, s.size(), 4);
    } else {
        if (with_marker) _buf.push_back(char(kString));
        putBe(_buf, s.size(), 2);
    }
    _buf += s;
}

AmfEncoder &AmfEncoder::operator<<(const AmfValue &v) {
    switch (v.type()) {
    case AmfValue::Number: {
        _buf.push_back(char(kNumber));
        double d = v.number();
        uint64_t bits;
        // Copies the bit pattern of the double, which putBe then writes high byte first: 1.0
        // becomes 3F F0 and six zero bytes.
        memcpy(&bits, &d, 8);
        putBe(_buf, bits, 8);
        break;
    }
    case AmfValue::Boolean:
        _buf.push_back(char(kBoolean));
        _buf.push_back(v.boolean() ? 1 : 0);
        break;
    case AmfValue::String: writeString(v.str(), true); break;
    case AmfValue::Null: _buf.push_back(char(kNull)); break;
    case AmfValue::Undefined: _buf.push_back(char(kUndefined)); break;
    case AmfValue::Object:
    case AmfValue::EcmaArray:
        if (v.type() == AmfValue::Object) {
            _buf.push_back(char(kObject));
        } else {
            _buf.push_back(char(kEcmaArray));
            putBe(_buf, v.members().size(), 4);
        }
        for (auto &m : v.members()) {
            putBe(_buf, m.first.size() & 0xFFFF, 2);
            _buf.append(m.first, 0, 0xFFFF);
            *this << m.second;
        }
        // An empty key followed by the end marker. The length 3 is explicit because the literal
        // begins with a zero byte and would otherwise count as empty.
        _buf.append("\x00\x00\x09", 3);
        break;
    case AmfValue::StrictArray:
        _buf.push_back(char(kStrictArray));
        putBe(_buf, v.items().size(), 4);
        for (auto &i : v.items()) *this << i;
        break;
    }
    return *this;
}

// Compares with the bytes left instead of computing _p + n, which a large length from the input
// could push past the buffer.
void AmfDecoder::need(size_t n) const {
    if (size_t(_end - _p) < n) throw std::invalid_argument("truncated AMF0 value");
}

std::string AmfDecoder::readString(size_t len_bytes) {
    need(len_bytes);
    size_t len = 0;
    for (size_t i = 0; i < len_bytes; ++i) len = (len << 8) | *_p++;
    need(len);
    std::string s(reinterpret_cast<const char *>(_p), len);
    _p += len;
    return s;
}

AmfValue AmfDecoder::load() { return load(0); }

// The outermost value has depth 0, so depth 32 is still read and 33 throws. This bounds the stack
// that nested input can use.
AmfValue AmfDecoder::load(int depth) {
    if (depth > kMaxDepth) throw std::invalid_argument("AMF0 nesting too deep");
    need(1);
    uint8_t marker = *_p++;
    switch (marker) {
    case kNumber: {
        need(8);
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | *_p++;
        double d;
        memcpy(&d, &bits, 8);
        return AmfValue(d);
    }
    case kBoolean: need(1); return AmfValue(*_p++ != 0);
    case kString: return AmfValue(readString(2));
    case kLongString: return AmfValue(readString(4));
    case kNull: return AmfValue(AmfValue::Null);
    case kUndefined: return AmfValue(AmfValue::Undefined);
    // A date comes back as a plain Number; the zone is dropped, and encoding the value again
    // writes a number.
    case kDate: {
        need(10);
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | _p[i];
        _p += 10; // 8-byte time plus 2-byte zone
        double d;
        memcpy(&d, &bits, 8);
        return AmfValue(d);
    }
    case kObject:
    case kEcmaArray: {
        AmfValue v(marker == kObject ? AmfValue::Object : AmfValue::EcmaArray);
        if (marker == kEcmaArray) {
            need(4);
            _p += 4; // the count is advisory; the end marker closes the array
        }
        while (true) {
            // Three bytes cover the end marker and also the smallest start of a member, an empty
            // key plus a value marker. 00 00 05 is therefore a Null member with an empty key,
            // while 00 00 09 ends the object.
            need(3);
            if (_p[0] == 0 && _p[1] == 0 && _p[2] == kObjectEnd) {
                _p += 3;
                break;
            }
            std::string key = readString(2);
            // Appends without looking for the key, so duplicates are all kept in order and
            // operator[] finds the first.
            v.members().emplace_back(std::move(key), load(depth + 1));
        }
        return v;
    }
    case kStrictArray: {
        need(4);
        uint32_t n = (uint32_t(_p[0]) << 24) | (uint32_t(_p[1]) << 16) | (uint32_t(_p[2]) << 8) | _p[3];
        _p += 4;
        // every item takes at least one byte
        if (n > size_t(_end - _p)) throw std::invalid_argument("AMF0 array count beyond data");
        AmfValue v(AmfValue::StrictArray);
        for (uint32_t i = 0; i < n; ++i) v.items().push_back(load(depth + 1));
        return v;
    }
    default: throw std::invalid_argument("unsupported AMF0 marker");
    }
}

} // namespace mediakit
