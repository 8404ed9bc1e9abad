#pragma once

#include <string>

#include <json/json.h>

namespace Ky {
// Styled (indented) UTF-8 text of a value.
std::string getStyledString(const Json::Value& value);
}  // namespace Ky

// Text of a value, non-ASCII written as UTF-8; compact on one line unless styled.
std::string getJsonString(const Json::Value& value, bool styled);
std::string getFastString(const Json::Value& value);
// Reads one JSON document (comments allowed) into *out: false with the reason in *errs when it is
// malformed. The reader's exceptions (a document nested too deep) become that false too; *out is then
// null.
bool readJsonText(const std::string& text, Json::Value* out, std::string* errs);
// Parses text into out; false (and a note on standard output) on empty or malformed text.
bool parseJsonFromString(const std::string& text, Json::Value& out);
Json::Value parseJson(const std::string& text);
void printJsonValue(const Json::Value& value, const std::string& title);
Json::Value getJsonArrayRange(const Json::Value& value, int start, unsigned count);
// Members of a win over members of b.
Json::Value mergeJsonObject(const Json::Value& a, const Json::Value& b);
Json::Value mergeJsonArray(const Json::Value& a, const Json::Value& b);

// True when value is an object whose member key is missing or of another kind.
bool isBadJsonObject(const Json::Value& value, const char* key);
bool isBadJsonArray(const Json::Value& value, const char* key);
bool isBadJsonString(const Json::Value& value, const char* key);
bool isBadJsonNumber(const Json::Value& value, const char* key);
bool isBadJsonInt(const Json::Value& value, const char* key);
bool isBadJsonBool(const Json::Value& value, const char* key);
