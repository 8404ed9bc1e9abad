/*
 * Turns protobuf messages into JSON by walking their fields through reflection, and parses JSON
 * back with protobuf's own json_util. For output, ProtoMessageToJson makes a Printer over the
 * caller's string; message() picks the fields, map() and value() write them, and value() calls
 * message() again for nested messages. They all append to that one string, so the text comes out
 * in order, and depth is passed down just for indentation. The two directions share no code, so a
 * change to the output form must remain something json_util accepts if round trips matter.
 */
#include "rpc/json_pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/json_util.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace rpc {

namespace pb = google::protobuf;

namespace {

// Writes s with its quotes. The loop variable is unsigned so that bytes from 0x80 up, the parts of
// UTF-8 characters, pass through unchanged; where char is signed they would compare below 0x20 and
// be escaped. Byte 0x01 becomes a six-character escape ending in 0001, which fits buf with its
// terminator.
void append_escaped(std::string* out, const std::string& s) {
    out->push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out->append("\\\""); break;
            case '\\': out->append("\\\\"); break;
            case '\b': out->append("\\b"); break;
            case '\f': out->append("\\f"); break;
            case '\n': out->append("\\n"); break;
            case '\r': out->append("\\r"); break;
            case '\t': out->append("\\t"); break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out->append(buf);
                } else {
                    out->push_back(static_cast<char>(c));
                }
        }
    }
    out->push_back('"');
}

// Packs three bytes into 24 bits and emits four 6-bit table indexes. A tail of one or two bytes is
// padded with = to four characters: "M" is 77, giving 77 >> 2 = 19 (T), then its low two bits
// shifted up to 16 (Q), so the result is "TQ==".
std::string base64(const std::string& in) {
    static const char* kTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out.push_back(kTable[v >> 18]);
        out.push_back(kTable[(v >> 12) & 63]);
        out.push_back(kTable[(v >> 6) & 63]);
        out.push_back(kTable[v & 63]);
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out.push_back(kTable[v >> 18]);
        out.push_back(kTable[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// JSON has no literals for NaN and the infinities, so they go out as the strings protobuf's JSON
// mapping uses. to_chars ignores the locale and gives the shortest text that reads back as the
// same value. Keeping T as float matters: 0.1f prints as 0.1, but would print as
// 0.10000000149011612 once widened to double.
template <typename T>
void append_float(std::string* out, T v) {
    if (std::isnan(v)) {
        out->append("\"NaN\"");
    } else if (std::isinf(v)) {
        out->append(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof(buf), v);
        out->append(buf, r.ptr);
    }
}

class Printer {
public:
    Printer(const Pb2JsonOptions& opt, std::string* out) : opt_(opt), out_(out) {}

    // Writes one object. depth is the level of its closing brace: fields go one level deeper and
    // array entries two. The comma depends on first rather than i, because skipped fields would
    // otherwise leave a stray one; first also keeps an object without printed fields as {}.
    void message(const pb::Message& msg, int depth) {
        const pb::Reflection* refl = msg.GetReflection();
        const pb::Descriptor* desc = msg.GetDescriptor();
        out_->push_back('{');
        bool first = true;
        for (int i = 0; i < desc->field_count(); ++i) {
            const pb::FieldDescriptor* f = desc->field(i);
            if (!should_print(msg, refl, f)) continue;
            if (!first) out_->push_back(',');
            first = false;
            newline(depth + 1);
            append_escaped(out_, f->name());
            out_->append(opt_.pretty_json ? ": " : ":");
            // Map fields also report is_repeated(), so this test has to come first, or they would
            // print as arrays of entries.
            if (f->is_map()) {
                map(msg, refl, f, depth + 1);
            } else if (f->is_repeated()) {
                int n = refl->FieldSize(msg, f);
                out_->push_back('[');
                for (int k = 0; k < n; ++k) {
                    if (k) out_->push_back(',');
                    newline(depth + 2);
                    value(msg, refl, f, k, depth + 2);
                }
                if (n) newline(depth + 1);
                out_->push_back(']');
            } else {
                value(msg, refl, f, -1, depth + 1);
            }
        }
        if (!first) newline(depth);
        out_->push_back('}');
    }

private:
    // Repeated fields have no presence and go by size; an empty map counts as one and prints as {}
    // under jsonify_empty_array. Unset messages are dropped whatever the options, which also stops
    // a self-nesting type from recursing without end. Unset members of a real oneof are dropped so
    // that the output does not show several alternatives at once. A proto3 optional field sits in
    // a synthetic oneof and still follows always_print_primitive_fields.
    bool should_print(const pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* f) {
        if (f->is_repeated()) return refl->FieldSize(msg, f) > 0 || opt_.jsonify_empty_array;
        if (refl->HasField(msg, f)) return true;
        if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) return false;
        if (f->containing_oneof() && !f->containing_oneof()->is_synthetic()) return false;
        return opt_.always_print_primitive_fields;
    }

    void newline(int depth) {
        if (!opt_.pretty_json) return;
        out_->push_back('\n');
        out_->append(static_cast<size_t>(depth) * 2, ' ');
    }

    // Each entry is a message with a key and a value field, read through its own reflection. JSON
    // names must be strings, so key 5 becomes "5". Values do not pass through should_print(), so a
    // zero is printed whatever the options.
    void map(const pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* f, int depth) {
        const pb::FieldDescriptor* kf = f->message_type()->map_key();
        const pb::FieldDescriptor* vf = f->message_type()->map_value();
        int n = refl->FieldSize(msg, f);
        out_->push_back('{');
        for (int k = 0; k < n; ++k) {
            const pb::Message& entry = refl->GetRepeatedMessage(msg, f, k);
            const pb::Reflection* er = entry.GetReflection();
            if (k) out_->push_back(',');
            newline(depth + 1);
            std::string key;
            switch (kf->cpp_type()) {
                case pb::FieldDescriptor::CPPTYPE_STRING: key = er->GetString(entry, kf); break;
                case pb::FieldDescriptor::CPPTYPE_INT32: key = std::to_string(er->GetInt32(entry, kf)); break;
                case pb::FieldDescriptor::CPPTYPE_INT64: key = std::to_string(er->GetInt64(entry, kf)); break;
                case pb::FieldDescriptor::CPPTYPE_UINT32: key = std::to_string(er->GetUInt32(entry, kf)); break;
                case pb::FieldDescriptor::CPPTYPE_UINT64: key = std::to_string(er->GetUInt64(entry, kf)); break;
                case pb::FieldDescriptor::CPPTYPE_BOOL: key = er->GetBool(entry, kf) ? "true" : "false"; break;
                default: break;
            }
            append_escaped(out_, key);
            out_->append(opt_.pretty_json ? ": " : ":");
            value(entry, er, vf, -1, depth + 1);
        }
        if (n) newline(depth);
        out_->push_back('}');
    }

    // One value of `f`; `index` >= 0 for an entry of a repeated field.
    void value(const pb::Message& msg, const pb::Reflection* refl, const pb::FieldDescriptor* f, int index,
               int depth) {
        // Reflection treats a singular getter on a repeated field, or the reverse, as a fatal
        // error, so the cases below choose by rep. An unset singular field yields its default.
        bool rep = index >= 0;
        switch (f->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_INT32:
                out_->append(std::to_string(rep ? refl->GetRepeatedInt32(msg, f, index) : refl->GetInt32(msg, f)));
                break;
            case pb::FieldDescriptor::CPPTYPE_INT64:
                out_->append(std::to_string(rep ? refl->GetRepeatedInt64(msg, f, index) : refl->GetInt64(msg, f)));
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT32:
                out_->append(
                    std::to_string(rep ? refl->GetRepeatedUInt32(msg, f, index) : refl->GetUInt32(msg, f)));
                break;
            case pb::FieldDescriptor::CPPTYPE_UINT64:
                out_->append(
                    std::to_string(rep ? refl->GetRepeatedUInt64(msg, f, index) : refl->GetUInt64(msg, f)));
                break;
            case pb::FieldDescriptor::CPPTYPE_DOUBLE:
                append_float(out_, rep ? refl->GetRepeatedDouble(msg, f, index) : refl->GetDouble(msg, f));
                break;
            case pb::FieldDescriptor::CPPTYPE_FLOAT:
                append_float(out_, rep ? refl->GetRepeatedFloat(msg, f, index) : refl->GetFloat(msg, f));
                break;
            case pb::FieldDescriptor::CPPTYPE_BOOL:
                out_->append((rep ? refl->GetRepeatedBool(msg, f, index) : refl->GetBool(msg, f)) ? "true" : "false");
                break;
            case pb::FieldDescriptor::CPPTYPE_ENUM: {
                // Reading the number rather than the descriptor keeps values the schema does not
                // know: ev is then null and the number is printed.
                int number = rep ? refl->GetRepeatedEnumValue(msg, f, index) : refl->GetEnumValue(msg, f);
                const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByNumber(number);
                if (opt_.enum_by_name && ev) {
                    append_escaped(out_, ev->name());
                } else {
                    out_->append(std::to_string(number));
                }
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_STRING: {
                std::string s = rep ? refl->GetRepeatedString(msg, f, index) : refl->GetString(msg, f);
                // Bytes fields share CPPTYPE_STRING with text, so type() has to tell them apart.
                // Raw bytes need not be valid UTF-8, which JSON text requires.
                append_escaped(out_, f->type() == pb::FieldDescriptor::TYPE_BYTES ? base64(s) : s);
                break;
            }
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                message(rep ? refl->GetRepeatedMessage(msg, f, index) : refl->GetMessage(msg, f), depth);
                break;
        }
    }

    // Held by reference, so the options must outlive the printer.
    const Pb2JsonOptions& opt_;
    std::string* out_;
};

}  // namespace

bool ProtoMessageToJson(const pb::Message& message, std::string* json, const Pb2JsonOptions& options,
                        std::string* error) {
    json->clear();
    if (message.GetReflection() == nullptr) {
        if (error) *error = "message without reflection";
        return false;
    }
    Printer(options, json).message(message, 0);
    return true;
}

bool JsonToProtoMessage(const std::string& json, pb::Message* message, std::string* error) {
    message->Clear();
    pb::util::JsonParseOptions opt;
    opt.ignore_unknown_fields = true;
    pb::util::Status st = pb::util::JsonStringToMessage(json, message, opt);
    if (!st.ok()) {
        if (error) *error = std::string(st.message());
        // Parsing may fail halfway, so this keeps a partly filled message from reaching the
        // caller.
        message->Clear();
        return false;
    }
    return true;
}

}  // namespace rpc
