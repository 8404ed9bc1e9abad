#pragma once
// What every HTTP API handler sees of its request: the argument holder with its lookup order, the
// API's error codes and exceptions, the access rule and the required-argument check.

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Server/Parser.h"
#include "toolkit/Network/Socket.h"
#include "toolkit/Util/mini.h"

// The "code" member of every reply.
enum ApiCode {
    kApiSuccess = 0,
    kApiFailed = -1,
    kApiAuthFailed = -100,
    kApiInvalidArgs = -300,
    kApiException = -400,
    kApiNotFound = -500,
};

class ApiRetException : public std::runtime_error {
public:
    ApiRetException(const std::string& message, int code) : std::runtime_error(message), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

class AuthException : public ApiRetException {
public:
    explicit AuthException(const std::string& message) : ApiRetException(message, kApiAuthFailed) {}
};

class InvalidArgsException : public ApiRetException {
public:
    explicit InvalidArgsException(const std::string& message) : ApiRetException(message, kApiInvalidArgs) {}
};

// Request arguments by case-insensitive name.
using ArgsMap = std::map<std::string, std::string, mediakit::StrCaseCompare>;

// The argument map of a request: the form or JSON body by its Content-Type, then the URL query, whose
// arguments replace body arguments of the same name.
ArgsMap getAllArgs(const mediakit::Parser& parser);

// The arguments a handler reads. Args is ArgsMap, Json::Value (the parsed body) or std::string (the
// raw body). The holder the frame builds refers to the request and the argument object; a copy of it
// owns copies of both and may outlive the request and move to another thread.
template <typename Args>
class HttpAllArgs {
public:
    HttpAllArgs(const mediakit::Parser& parser, const Args& args) : _parser(&parser), _args(&args) {}
    HttpAllArgs(const HttpAllArgs& that) : _cacheable(true) {
        if (that._cacheable) {
            _owned = that._owned;
        } else {
            _owned = std::make_shared<Owned>(Owned{*that._parser, *that._args});
        }
        _parser = &_owned->parser;
        _args = &_owned->args;
    }
    HttpAllArgs& operator=(const HttpAllArgs&) = delete;

    // The text of name: from the argument object, else the URL query, else a request header (each
    // by case-insensitive name); "" when none has it. A JSON member that is an array or an object
    // throws, so does a JSON body that is neither an object nor null.
    toolkit::variant operator[](const std::string& name) const;
    // The same lookup as a plain text.
    std::string get(const std::string& name) const { return (*this)[name]; }

    const Args& getArgs() const { return *_args; }
    const mediakit::Parser& getParser() const { return *_parser; }

private:
    struct Owned {
        mediakit::Parser parser;
        Args args;
    };
    bool _cacheable = false;
    std::shared_ptr<Owned> _owned;
    const mediakit::Parser* _parser;
    const Args* _args;
};

using MapArgs = HttpAllArgs<ArgsMap>;

// Every number argument is read through these two. An absent or empty argument reads fallback; text
// that is not a decimal number as a whole, or a number outside [min, max], is refused with -300
// naming the argument, instead of being read as 0 or cut.
int64_t rangedArg(const MapArgs& args, const std::string& name, int64_t min, int64_t max, int64_t fallback = 0);
// The same for a decimal fraction (finite, "1.5", "-2", "1e3").
double rangedNumberArg(const MapArgs& args, const std::string& name, double min, double max, double fallback = 0);
// A switch: "true"/"false" (any case, as JSON booleans arrive) or an integer, on when not 0;
// fallback when absent or empty; anything else -300.
bool switchArg(const MapArgs& args, const std::string& name, bool fallback = false);

// The access rule of guarded routes: a request from the socket's own peer 127.0.0.1 without a
// forwarded-address header passes; any other needs "secret" equal to api.secret (-300 when absent,
// -100 when wrong).
template <typename Args>
void checkApiSecret(toolkit::SockInfo& sender, const HttpAllArgs<Args>& args);

// The check of a route's required arguments (each non-empty, in the route's order): throws
// InvalidArgsException with the route's message, which names the whole list.
template <typename Args>
void checkRequiredArgs(const std::string& route, const HttpAllArgs<Args>& args);
// The missing-argument message of a route (names quoted and joined as the route writes them).
std::string requiredArgsMessage(const std::string& route);
// The required names of a route, in order.
const std::vector<std::string>& requiredArgs(const std::string& route);
// Whether the required-argument table lists the route.
bool hasRequiredArgs(const std::string& route);

// The vhost, app and stream arguments, each refused (-300) unless it may stand in a URL and a path.
void checkStreamNames(const MapArgs& args);

// Stream switches from the protocol settings, overridden by each switch the arguments carry; save
// paths always come from the settings (-300 when a number switch does not fit).
mediakit::ProtocolOption protocolOptionFromArgs(const MapArgs& args);

// The cached api.secret (taken at first use, refreshed on reload).
std::string apiSecret();
// The default secret that ships with the node: a running node should not keep it.
extern const char kDefaultApiSecret[];
// Constant-time equality of two texts (timing does not tell how much of a guess matched).
bool secretEquals(const std::string& given, const std::string& expected);
