/*
 * Produces JSON text in jsoncpp's tab-indented style, mostly without jsoncpp's own writer.
 * styledJson and styledJsonBuffer walk a finished Json::Value and turn to jsoncpp when it holds a
 * comment. StyledJsonWriter builds the same layout from calls to key, value, begin and end,
 * keeping a stack of open containers. Both ways share the quoting and line break helpers and write
 * into a JsonTextBuffer, whose block can be handed on without a copy. Callers of the writer must
 * give an object's names in ascending byte order, the order in which jsoncpp keeps them.
 */
#include "media/WebApi/StyledJson.h"

#include <json/writer.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// Deepest indentation that is written in one piece; deeper nesting goes through the tab by tab
// loop in putBreak.
constexpr size_t kMaxTabs = 64;

// A comma when asked, a line break and depth tabs.
void putBreak(JsonTextBuffer& out, bool comma, size_t depth) {
    static const std::string kBreak = ",\n" + std::string(kMaxTabs, '\t');
    if (depth <= kMaxTabs) {
        // Cut from the prepared text: at depth 2 with a comma it is 4 bytes from offset 0, without
        // one 3 bytes from offset 1, which skips the comma.
        out.put(std::string_view(kBreak.data() + (comma ? 0 : 1), depth + (comma ? 2 : 1)));
        return;
    }
    out.put(comma ? ",\n" : "\n");
    for (size_t i = 0; i < depth; ++i) out.put('\t');
}

void putHex4(JsonTextBuffer& out, unsigned code) {
    static const char kDigits[] = "0123456789abcdef";
    const char text[6] = {'\\',
                          'u',
                          kDigits[(code >> 12) & 0xf],
                          kDigits[(code >> 8) & 0xf],
                          kDigits[(code >> 4) & 0xf],
                          kDigits[code & 0xf]};
    out.put(std::string_view(text, sizeof(text)));
}

// One character of UTF-8 text as jsoncpp reads it when it escapes a string: at returns on the last
// byte taken; a sequence cut short, overlong or naming a surrogate gives U+FFFD.
unsigned decodeUtf8(const char*& at, const char* end) {
    constexpr unsigned kReplacement = 0xFFFD;
    const unsigned first = static_cast<unsigned char>(*at);
    // Continuation bytes are masked to their low six bits, not checked, as the result has to agree
    // with jsoncpp on malformed text too. For C3 A9 the code is (3 << 6) | 0x29 = 0xE9.
    auto next = [&at](int i) { return static_cast<unsigned>(static_cast<unsigned char>(at[i])) & 0x3F; };
    if (first < 0x80) {
        return first;
    }
    if (first < 0xE0) {
        // A sequence cut short leaves at on its first byte, so only that byte is consumed; a
        // complete one moves at even when its code is then replaced.
        if (end - at < 2) return kReplacement;
        const unsigned code = ((first & 0x1F) << 6) | next(1);
        at += 1;
        return code < 0x80 ? kReplacement : code;
    }
    if (first < 0xF0) {
        if (end - at < 3) return kReplacement;
        const unsigned code = ((first & 0x0F) << 12) | (next(1) << 6) | next(2);
        at += 2;
        if (code >= 0xD800 && code <= 0xDFFF) return kReplacement;
        return code < 0x800 ? kReplacement : code;
    }
    if (first < 0xF8) {
        if (end - at < 4) return kReplacement;
        const unsigned code = ((first & 0x07) << 18) | (next(1) << 12) | (next(2) << 6) | next(3);
        at += 3;
        return code < 0x10000 ? kReplacement : code;
    }
    return kReplacement;
}

// Bytes written as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlain = [] {
    std::array<bool, 256> table{};
    // The loop runs up to 0x7F, so DEL counts as plain, in agreement with the eight-byte test in
    // findEscape.
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

// The first byte from at on that needs an escape, end when none does; eight bytes a step.
const char* findEscape(const char* at, const char* end) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    // Sets the high bit of a byte that is zero in v. A borrow can mark a neighbour as well, but it
    // starts only at a real zero, so the result is non-zero exactly when there is one.
    auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end - at >= 8) {
        uint64_t word;
        // Copied, because at need not be aligned for a uint64_t.
        std::memcpy(&word, at, sizeof(word));
        // Four tests at once: bytes below 0x20, bytes from 0x80 up, the quote and the backslash,
        // where the xor turns a match into zero. For a line feed 0x0A - 0x20 borrows and sets the
        // high bit; for 'A' 0x41 - 0x20 = 0x21 does not.
        const uint64_t special = ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs) |
                                 has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'));
        // One of the eight bytes is special. The byte loop below finds which, so the machine's
        // byte order does not matter; it also handles a tail shorter than eight.
        if (special != 0) break;
        at += 8;
    }
    while (at != end && kPlain[static_cast<unsigned char>(*at)]) ++at;
    return at;
}

// The escapes of text from at on (at needs one).
void putEscaped(JsonTextBuffer& out, const char* at, const char* end) {
    while (at != end) {
        // Plain runs alternate with single escapes; the first run is empty because at starts on a
        // character to escape.
        const char* run = at;
        at = findEscape(at, end);
        out.put(std::string_view(run, static_cast<size_t>(at - run)));
        if (at == end) break;
        switch (*at) {
            case '"':
                out.put("\\\"");
                break;
            case '\\':
                out.put("\\\\");
                break;
            case '\b':
                out.put("\\b");
                break;
            case '\f':
                out.put("\\f");
                break;
            case '\n':
                out.put("\\n");
                break;
            case '\r':
                out.put("\\r");
                break;
            case '\t':
                out.put("\\t");
                break;
            // Left over are the other control characters and the bytes from 0x80 up. As the latter
            // are always escaped, the output is pure ASCII.
            default: {
                unsigned code = decodeUtf8(at, end);
                if (code < 0x20 || (code >= 0x80 && code < 0x10000)) {
                    putHex4(out, code);
                } else if (code < 0x80) {
                    out.put(static_cast<char>(code));
                } else {
                    // beyond the basic plane: a surrogate pair
                    code -= 0x10000;
                    putHex4(out, 0xD800 + ((code >> 10) & 0x3FF));
                    putHex4(out, 0xDC00 + (code & 0x3FF));
                }
            }
        }
        // at stands on the last byte of the character, also after a multi-byte sequence, so one
        // step is enough.
        ++at;
    }
}

// text in quotes, followed by tail; whether text needed no escape.
bool putQuoted(JsonTextBuffer& out, std::string_view text, std::string_view tail = {}) {
    const char* const end = text.data() + text.size();
    const char* escape = findEscape(text.data(), end);
    const size_t plain = static_cast<size_t>(escape - text.data());
    // One reservation for both quotes, the plain part and tail. When an escape follows, only the
    // opening quote and the plain part are used, and the rest is written piece by piece.
    char* at = out.room(plain + 2 + tail.size());
    *at++ = '"';
    std::memcpy(at, text.data(), plain);
    at += plain;
    if (escape == end) {
        *at++ = '"';
        std::memcpy(at, tail.data(), tail.size());
        out.advance(at + tail.size());
        return true;
    }
    out.advance(at);
    putEscaped(out, escape, end);
    out.put('"');
    out.put(tail);
    return false;
}

// Byte order, as std::string_view's, without a library call for the short names of replies.
bool precedes(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        // Compared as unsigned, so UTF-8 bytes from 0x80 up sort after ASCII even where char is
        // signed.
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    // "ab" precedes "abc", but equal texts do not precede each other, so the check in key()
    // refuses a repeated name as well as a smaller one.
    return a.size() < b.size();
}

bool hasComments(const Json::Value& val) {
    return val.hasComment(Json::commentBefore) || val.hasComment(Json::commentAfterOnSameLine) ||
           val.hasComment(Json::commentAfter);
}

// Writes val, a container opening on a line of its own when it is a member's value (depth: its
// nesting). False at the first comment: only jsoncpp knows where those go.
bool writeTree(JsonTextBuffer& out, const Json::Value& val, size_t depth, bool member_value) {
    // Tested at each node before any of it is written; the false passes up through all levels and
    // the text so far is given up.
    if (hasComments(val)) return false;
    switch (val.type()) {
        case Json::nullValue:
            out.put("null");
            return true;
        case Json::intValue:
            out.putNumber(static_cast<int64_t>(val.asLargestInt()));
            return true;
        case Json::uintValue:
            out.putNumber(static_cast<uint64_t>(val.asLargestUInt()));
            return true;
        case Json::realValue:
            out.putNumber(val.asDouble());
            return true;
        case Json::booleanValue:
            out.put(val.asBool() ? "true" : "false");
            return true;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // The length comes from the two pointers, so a string with a zero byte inside is
            // written whole.
            if (val.getString(&begin, &end)) putQuoted(out, std::string_view(begin, static_cast<size_t>(end - begin)));
            return true;
        }
        case Json::arrayValue: {
            if (val.empty()) {
                out.put("[]");
                return true;
            }
            if (member_value) putBreak(out, false, depth);
            out.put('[');
            // elements never set read as null
            Json::ArrayIndex next = 0;
            // The iterator visits only the elements present: with indexes 0 and 3 set, next writes
            // null for 1 and 2 before it reaches 3.
            for (auto it = val.begin(); it != val.end(); ++it) {
                for (const auto index = it.index(); next <= index; ++next) {
                    putBreak(out, next > 0, depth + 1);
                    if (next < index) {
                        out.put("null");
                    } else if (!writeTree(out, *it, depth + 1, false)) {
                        return false;
                    }
                }
            }
            putBreak(out, false, depth);
            out.put(']');
            return true;
        }
        case Json::objectValue: {
            if (val.empty()) {
                out.put("{}");
                return true;
            }
            if (member_value) putBreak(out, false, depth);
            out.put('{');
            bool first = true;
            for (auto it = val.begin(); it != val.end(); ++it) {
                putBreak(out, !first, depth + 1);
                first = false;
                const char* name_end = nullptr;
                const char* name = it.memberName(&name_end);
                putQuoted(out, std::string_view(name, static_cast<size_t>(name_end - name)), " : ");
                if (!writeTree(out, *it, depth + 1, true)) return false;
            }
            putBreak(out, false, depth);
            out.put('}');
            return true;
        }
    }
    return true;
}

}  // namespace

void JsonTextBuffer::put(std::string_view text) {
    // room may replace the block and move _pos, so _pos is advanced only after it. For the same
    // reason text must not point into this buffer.
    std::memcpy(room(text.size()), text.data(), text.size());
    _pos += text.size();
}

void JsonTextBuffer::putNumber(int64_t number) {
    // The longest 64-bit numbers, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room.
    char* at = room(24);
    advance(std::to_chars(at, at + 24, number).ptr);
}

void JsonTextBuffer::putNumber(uint64_t number) {
    char* at = room(24);
    advance(std::to_chars(at, at + 24, number).ptr);
}

void JsonTextBuffer::putNumber(double number) {
    if (!std::isfinite(number)) {
        // JSON has no NaN or infinity; these are the texts jsoncpp writes for them by default.
        put(std::isnan(number) ? "null" : number < 0 ? "-1e+9999" : "1e+9999");
        return;
    }
    // A whole number below 10^17 has its integer digits as "%.17g" text (with no exponent); -0 does not.
    if (std::trunc(number) == number && std::fabs(number) < 1e17 && !(number == 0 && std::signbit(number))) {
        // The cast is exact, as such a value fits an int64_t. 1e17 itself takes the general form
        // and comes out as 1e+17; so does -0, which would lose its sign as an integer and becomes
        // -0.0.
        putNumber(static_cast<int64_t>(number));
        put(".0");
        return;
    }
    // printf's "%.17g" in the C locale
    char* at = room(40);
    // 17 significant digits bring a double back exactly when read again, at the price of
    // 0.10000000000000001 for 0.1.
    char* const end = std::to_chars(at, at + 40, number, std::chars_format::general, 17).ptr;
    advance(end);
    // a real number stays recognisable as one
    if (std::find_if(at, end, [](char c) { return c == '.' || c == 'e'; }) == end) put(".0");
}

void JsonTextBuffer::grow(size_t n) {
    const size_t used = size();
    // Doubling keeps repeated small writes cheap, and used + n covers a single large one: 250
    // bytes used of 256 with 10 more wanted gives 512.
    const size_t capacity = std::max({static_cast<size_t>(_end - _begin) * 2, used + n, size_t(256)});
    auto text = std::make_shared<toolkit::BufferRaw>(capacity);
    // Copied before the move below releases the old block; pointers into that block are invalid
    // afterwards.
    if (used) std::memcpy(text->data(), _begin, used);
    _text = std::move(text);
    _begin = _text->data();
    _pos = _begin + used;
    _end = _begin + capacity;
}

std::string JsonTextBuffer::take() {
    // The text is copied out, and the buffer is left empty and ready for new text.
    std::string text(data(), size());
    _text.reset();
    _begin = _pos = _end = nullptr;
    return text;
}

toolkit::Buffer::Ptr JsonTextBuffer::takeBuffer() {
    // With no block allocated the answer is an empty buffer, not null.
    if (!_text) return std::make_shared<toolkit::BufferRaw>();
    // The block learns the length of its text only here, which has to happen before the pointers
    // are cleared.
    _text->setSize(size());
    _begin = _pos = _end = nullptr;
    return std::move(_text);
}

namespace {

// The text of val and a newline into out; false when only jsoncpp can write it (out may then hold a
// part of the text, to be dropped).
bool writeStyled(JsonTextBuffer& out, const Json::Value& val) {
    // Depth 0 and no member value, so a root container opens on the first line without a break
    // before it.
    if (!writeTree(out, val, 0, false)) return false;
    out.put('\n');
    return true;
}

std::string jsoncppStyled(const Json::Value& val) {
    // The default builder indents with tabs and keeps comments; writeString adds no final newline,
    // hence the one here.
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, val) + "\n";
}

}  // namespace

std::string styledJson(const Json::Value& val) {
    JsonTextBuffer out;
    // A part written before the false is dropped with out, and jsoncpp writes the whole value from
    // the start.
    return writeStyled(out, val) ? out.take() : jsoncppStyled(val);
}

toolkit::Buffer::Ptr styledJsonBuffer(const Json::Value& val) {
    JsonTextBuffer out;
    if (writeStyled(out, val)) return out.takeBuffer();
    return std::make_shared<toolkit::BufferLikeString>(jsoncppStyled(val));
}

JsonMemberName::JsonMemberName(std::string_view name) : _name(name) {
    // Checked once here, so that key() can copy the prepared text without scanning the name each
    // time.
    if (findEscape(name.data(), name.data() + name.size()) != name.data() + name.size()) {
        throw std::logic_error("a prepared member name needs no escape: " + _name);
    }
    for (size_t depth = 0; depth < kDepths; ++depth) {
        _lead[depth] = ",\n" + std::string(depth + 1, '\t') + "\"" + _name + "\" : ";
    }
}

void StyledJsonWriter::openPending(Level& level, size_t depth) {
    // begin() writes no bracket; the first member or element brings it out here. That is how end()
    // can still write an empty container as {} or [] on the current line.
    if (level.opened) return;
    level.opened = true;
    if (level.member_value) putBreak(_out, false, depth);
    _out.put(level.array ? '[' : '{');
}

void StyledJsonWriter::key(std::string_view name) {
    if (_levels.empty() || _levels.back().array || _after_key) {
        throw std::logic_error("a member name outside an object or twice");
    }
    Level& top = _levels.back();
    // The previous name is found by offset, not by pointer, because the block may move as it
    // grows. A name that was escaped is kept as a copy instead.
    const std::string_view last =
        top.key_in_text ? std::string_view(_out.data() + top.key_at, top.key_size) : std::string_view(top.last_key);
    if (top.count > 0 && !precedes(last, name)) {
        throw std::logic_error("member \"" + std::string(name) + "\" out of ascending order");
    }
    // The checks above come before the first byte is written, so a refused name leaves the text as
    // it was.
    const size_t depth = _levels.size() - 1;
    openPending(top, depth);
    const bool comma = top.count++ > 0;
    _after_key = true;
    const size_t indent = depth + 1;
    const char* const name_end = name.data() + name.size();
    if (indent <= kMaxTabs && findEscape(name.data(), name_end) == name_end) {
        // The usual name, in one piece: separator, indentation, the name in quotes and " : ". It
        // stays readable in the text for the next comparison.
        char* at = _out.room(2 + indent + name.size() + 4);
        if (comma) *at++ = ',';
        *at++ = '\n';
        for (size_t i = 0; i < indent; ++i) *at++ = '\t';
        *at++ = '"';
        top.key_in_text = true;
        top.key_at = static_cast<size_t>(at - _out.data());
        top.key_size = name.size();
        std::memcpy(at, name.data(), name.size());
        at += name.size();
        std::memcpy(at, "\" : ", 4);
        _out.advance(at + 4);
        return;
    }
    putBreak(_out, comma, indent);
    // The name begins one byte on, after the opening quote.
    const size_t at = _out.size() + 1;
    top.key_in_text = putQuoted(_out, name, " : ");
    if (top.key_in_text) {
        top.key_at = at;
        top.key_size = name.size();
    } else {
        top.last_key.assign(name);
    }
}

void StyledJsonWriter::key(const JsonMemberName& name) {
    // Wraps round when no container is open; the test for that comes first in the condition below.
    const size_t depth = _levels.size() - 1;
    // Wrong states and deep levels go to the other key(), which throws or writes the name without
    // the prepared text.
    if (_levels.empty() || _levels.back().array || _after_key || depth >= JsonMemberName::kDepths) {
        key(name.name());
        return;
    }
    Level& top = _levels.back();
    openPending(top, depth);
    // the first member has no comma before it
    const std::string& lead = name._lead[depth];
    const size_t skip = top.count++ > 0 ? 0 : 1;
    const size_t size = lead.size() - skip;
    char* at = _out.room(size);
    std::memcpy(at, lead.data() + skip, size);
    top.key_in_text = true;
    top.key_size = name._name.size();
    // Counted back from the end, where the name is followed by four characters. For code at depth
    // 0 with a comma the piece has 12 bytes and the name starts at 4. The next plain key()
    // compares with it; no comparison is made on this path, so the caller keeps prepared names in
    // ascending order.
    top.key_at = static_cast<size_t>(at - _out.data()) + size - 4 - top.key_size;
    _out.advance(at + size);
    _after_key = true;
}

void StyledJsonWriter::beforeValue() {
    // A root value needs neither a separator nor a name.
    if (_levels.empty()) return;
    Level& top = _levels.back();
    if (!top.array) {
        if (!_after_key) throw std::logic_error("a member value without a name");
        _after_key = false;
        return;
    }
    const size_t depth = _levels.size() - 1;
    openPending(top, depth);
    putBreak(_out, top.count++ > 0, depth + 1);
}

void StyledJsonWriter::begin(bool array) {
    // Read before the new level is pushed, while back() is still the parent.
    const bool member_value = !_levels.empty() && !_levels.back().array;
    beforeValue();
    Level& level = _levels.emplace_back();
    level.array = array;
    level.member_value = member_value;
}

void StyledJsonWriter::end() {
    if (_levels.empty() || _after_key) throw std::logic_error("an end without its container or value");
    Level& top = _levels.back();
    if (!top.opened) {
        _out.put(top.array ? "[]" : "{}");
    } else {
        // The size minus one is the depth of the container itself, so the closing bracket lines up
        // with the opening one.
        putBreak(_out, false, _levels.size() - 1);
        _out.put(top.array ? ']' : '}');
    }
    _levels.pop_back();
}

// Like the other value overloads, this calls beforeValue first, so a value without a name throws
// before any text is written.
void StyledJsonWriter::value(std::string_view text) {
    beforeValue();
    putQuoted(_out, text);
}

void StyledJsonWriter::value(int64_t number) {
    beforeValue();
    _out.putNumber(number);
}

void StyledJsonWriter::value(uint64_t number) {
    beforeValue();
    _out.putNumber(number);
}

void StyledJsonWriter::value(double number) {
    beforeValue();
    _out.putNumber(number);
}

void StyledJsonWriter::value(bool flag) {
    beforeValue();
    _out.put(flag ? "true" : "false");
}

void StyledJsonWriter::value(std::nullptr_t) {
    beforeValue();
    _out.put("null");
}

void StyledJsonWriter::finish(std::string_view raw) {
    // Appended as it is, without escaping. Open levels are forgotten, not closed, so raw has to
    // bring any closing text still needed; the writer can then start a new document.
    _out.put(raw);
    _levels.clear();
    _after_key = false;
}

std::string StyledJsonWriter::take(std::string_view raw) {
    finish(raw);
    return _out.take();
}

toolkit::Buffer::Ptr StyledJsonWriter::takeBuffer(std::string_view raw) {
    finish(raw);
    return _out.takeBuffer();
}
