/*
 * Wraps JsonCpp for writing, reading, combining and checking JSON values. Parsing runs from
 * parseJson() through parseJsonFromString() to readJsonText(), which turns exceptions into an
 * error text. The slice and merge helpers build new values and leave their inputs alone. Input of
 * the wrong kind gives an empty result there, not an error.
 */
#include "common/json_utils.h"

#include <iostream>
#include <memory>
#include <sstream>

namespace Ky {
std::string getStyledString(const Json::Value& value) {
    Json::Value copy = value;
    return getJsonString(copy, true);
}
}  // namespace Ky

std::string getJsonString(const Json::Value& value, bool styled) {
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    // An empty indentation makes the writer put everything on one line; otherwise its default
    // indentation applies.
    if (!styled) {
        builder["indentation"] = "";
    }
    return Json::writeString(builder, value);
}

std::string getFastString(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

bool readJsonText(const std::string& text, Json::Value* out, std::string* errs) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), out, errs);
    } catch (const std::exception& ex) {
        *out = Json::Value();
        *errs = ex.what();
        return false;
    }
}

bool parseJsonFromString(const std::string& text, Json::Value& out) {
    if (text.empty()) {
        std::cout << "parseJsonFromString string empty! " << std::endl;
        return false;
    }
    std::string errors;
    bool ok = readJsonText(text, &out, &errors);
    // Success also requires that the reader reported nothing. Otherwise out is reset to null, so a
    // caller never sees a partly read document.
    if (ok && errors.empty()) {
        return true;
    }
    out = Json::Value();
    std::cout << "parseJsonFromString error! " << errors << std::endl;
    return false;
}

// Gives null for empty or malformed text, which the caller cannot tell from the valid document
// null.
Json::Value parseJson(const std::string& text) {
    Json::Value value;
    parseJsonFromString(std::string(text), value);
    return value;
}

void printJsonValue(const Json::Value& value, const std::string& title) {
    const std::string rule(31, '-');
    std::cout << rule << '\n' << title << '\n' << rule << '\n'
              << getJsonString(value, true) << '\n' << rule << std::endl;
}

// Items from start on, at most count of them: start 1 and count 2 on [a,b,c,d] give [b,c]. A start
// past the end, a negative start or a value that is no array gives an empty array.
Json::Value getJsonArrayRange(const Json::Value& value, int start, unsigned count) {
    Json::Value out(Json::arrayValue);
    if (!value.isArray() || start < 0) {
        return out;
    }
    for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(start); i < value.size() && out.size() < count; ++i) {
        out.append(value[i]);
    }
    return out;
}

Json::Value mergeJsonObject(const Json::Value& a, const Json::Value& b) {
    if (a.isObject() && b.isObject()) {
        // Starts from b and overwrites with a: {x:1} and {x:2,y:3} give {x:1,y:3}. The merge is
        // one level deep, so a nested object of a replaces that of b whole.
        Json::Value out = b;
        for (const auto& name : a.getMemberNames()) {
            out[name] = a[name];
        }
        return out;
    }
    // With one object the other argument is ignored; with none the result is an empty object, not
    // null.
    if (a.isObject()) {
        return a;
    }
    if (b.isObject()) {
        return b;
    }
    return Json::Value(Json::objectValue);
}

Json::Value mergeJsonArray(const Json::Value& a, const Json::Value& b) {
    if (a.isArray() && b.isArray()) {
        // Items of a come first, then those of b, with duplicates kept: [1,2] and [2] give
        // [1,2,2].
        Json::Value out = a;
        for (const auto& item : b) {
            out.append(item);
        }
        return out;
    }
    if (a.isArray()) {
        return a;
    }
    if (b.isArray()) {
        return b;
    }
    return Json::Value(Json::arrayValue);
}

namespace {

template <typename Check>
bool is_bad_member(const Json::Value& value, const char* key, Check check) {
    // A value that is not an object is not reported as bad, so callers must check for that
    // themselves. It also keeps isMember() from being called on a kind it does not accept.
    if (!value.isObject()) {
        return false;
    }
    if (!value.isMember(key)) {
        return true;
    }
    return !check(value[key]);
}

}  // namespace

bool isBadJsonObject(const Json::Value& value, const char* key) {
    return is_bad_member(value, key, [](const Json::Value& v) { return v.isObject(); });
}

bool isBadJsonArray(const Json::Value& value, const char* key) {
    return is_bad_member(value, key, [](const Json::Value& v) { return v.isArray(); });
}

bool isBadJsonString(const Json::Value& value, const char* key) {
    return is_bad_member(value, key, [](const Json::Value& v) { return v.isString(); });
}

bool isBadJsonNumber(const Json::Value& value, const char* key) {
    return is_bad_member(value, key, [](const Json::Value& v) { return v.isNumeric(); });
}

bool isBadJsonInt(const Json::Value& value, const char* key) {
    // JsonCpp judges by value and range: 3.0 passes as an int, while 3000000000 does not fit 32
    // bits and counts as bad.
    return is_bad_member(value, key, [](const Json::Value& v) { return v.isInt(); });
}

bool isBadJsonBool(const Json::Value& value, const char* key) {
    return is_bad_member(value, key, [](const Json::Value& v) { return v.isBool(); });
}
