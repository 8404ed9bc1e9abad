#pragma once
// The styled JSON text of API replies: byte for byte what jsoncpp's StreamWriterBuilder writes with
// its default settings (a tab per level, " : " after a name, members in ascending name order, real
// numbers with 17 significant digits, every character outside ASCII as a \u escape), written
// straight into one string. A value comes whole as a Json::Value, or piece by piece from code that
// describes an object without building a Json::Value first (StyledJsonWriter).

#include <json/value.h>

#include "toolkit/Network/Buffer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The reply text of val: its styled text and one newline.
std::string styledJson(const Json::Value& val);
// The same text in a buffer, without a copy.
toolkit::Buffer::Ptr styledJsonBuffer(const Json::Value& val);

// Text that grows in place: writers ask for room, fill it and move on.
class JsonTextBuffer {
public:
    // At least n writable bytes at the returned position.
    char* room(size_t n) {
        if (static_cast<size_t>(_end - _pos) < n) grow(n);
        return _pos;
    }
    // The bytes up to at are written.
    void advance(char* at) { _pos = at; }
    void put(char c) { *room(1) = c, ++_pos; }
    void put(std::string_view text);
    // A number as the styled text has it (a real number with 17 significant digits).
    void putNumber(int64_t number);
    void putNumber(uint64_t number);
    void putNumber(double number);
    size_t size() const { return static_cast<size_t>(_pos - _begin); }
    const char* data() const { return _begin; }
    void reserve(size_t n) { room(n); }
    // The text written; the buffer is empty afterwards.
    std::string take();
    // The same without a copy.
    toolkit::Buffer::Ptr takeBuffer();

private:
    void grow(size_t n);

    // Its capacity is the room, not zeroed first; what is written is [_begin, _pos).
    std::shared_ptr<toolkit::BufferRaw> _text;
    char* _begin = nullptr;
    char* _pos = nullptr;
    char* _end = nullptr;
};

// A member name known before any writing (one of a description's fixed names): the text that begins
// its member at each of the first nesting depths is built once, so writing the name is one copy. The
// name must need no escape (else std::logic_error).
class JsonMemberName {
public:
    explicit JsonMemberName(std::string_view name);
    std::string_view name() const { return _name; }

private:
    friend class StyledJsonWriter;
    static constexpr size_t kDepths = 8;
    std::string _name;
    // ",\n", depth + 1 tabs, the name in quotes and " : ", for each depth below kDepths
    std::array<std::string, kDepths> _lead;
};

// Writes one value piece by piece, with the same text as styledJson gives for the Json::Value the
// pieces describe (without the final newline).
class StyledJsonWriter {
public:
    // Room for about size bytes at once.
    void reserve(size_t size) { _out.reserve(size); }

    // Names within one object must come in ascending byte order, as the text of a Json::Value has
    // them; a name out of order throws std::logic_error.
    void key(std::string_view name);
    // The same for a prepared name, without the order check: a description that uses prepared
    // names is trusted to write them in ascending order (its tests compare it with jsoncpp's text).
    void key(const JsonMemberName& name);
    void beginObject() { begin(false); }
    void endObject() { end(); }
    void beginArray() { begin(true); }
    void endArray() { end(); }

    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(int64_t number);
    void value(uint64_t number);
    void value(int number) { value(static_cast<int64_t>(number)); }
    void value(unsigned number) { value(static_cast<uint64_t>(number)); }
    void value(double number);
    void value(bool flag);
    void value(std::nullptr_t);

    // A value whose text the caller writes itself into the returned buffer, styled for depth(): what
    // goes before the value is written here.
    JsonTextBuffer& rawValue() {
        beforeValue();
        return _out;
    }
    // Where the next value goes: its nesting (0: the top), and whether it is a member's value.
    size_t depth() const { return _levels.size(); }
    bool memberValue() const { return _after_key; }
    // The text written so far.
    std::string_view written() const { return std::string_view(_out.data(), _out.size()); }

    // The text written so far, with raw appended (a newline, say); the writer is empty afterwards.
    std::string take(std::string_view raw = "");
    // The same without a copy.
    toolkit::Buffer::Ptr takeBuffer(std::string_view raw = "");

private:
    struct Level {
        bool array = false;
        bool member_value = false;  // the container is the value of an object member
        bool opened = false;
        size_t count = 0;
        // The last name: in the text at key_at when written without escapes, else a copy.
        bool key_in_text = false;
        size_t key_at = 0;
        size_t key_size = 0;
        std::string last_key;
    };
    // What goes before a value: the pending opening of the container and, in an array, the
    // separator and the indentation.
    void beforeValue();
    void openPending(Level& level, size_t depth);
    void begin(bool array);
    void end();
    // raw appended, and the writer made empty
    void finish(std::string_view raw);

    JsonTextBuffer _out;
    std::vector<Level> _levels;
    bool _after_key = false;
};
