/*
 * Turns an HTTP API request into named arguments and refuses it by exception when they do not fit.
 * getAllArgs merges the body and the URL query into one map; an HttpAllArgs holder over that map,
 * a parsed JSON body or a raw body then looks names up, and the required-argument, number, switch
 * and stream-name checks read through that lookup. Refusals are InvalidArgsException or
 * AuthException, which carry the reply code, whereas a route absent from the required-argument
 * table raises std::logic_error. That table and the cached secret are function-local statics,
 * built on first use and shared by later calls.
 */
#include "media/WebApi/ApiArgs.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>

#include "common/json_utils.h"
#include "media/WebApi/ApiChecks.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/logger.h"

const char kDefaultApiSecret[] = "7e1d9a40-5c2b-4f86-9b3e-a0c4d7f21e58";

namespace {

// Searching backwards from position 0 can match only at the very start, so the rest of a long text
// is not scanned.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The text of one JSON member as an argument: strings as they are, numbers in decimal (17
// significant digits), booleans as "true"/"false", null as "". Arrays and objects throw.
std::string memberText(const Json::Value& value) { return value.asString(); }

// Reads the members of a JSON body into args in name order; stops at the first that is not a
// scalar. False with the reason in *errs when the body is not read whole.
bool readJsonArgs(const std::string& body, ArgsMap* args, std::string* errs) {
    Json::Value root;
    if (!readJsonText(body, &root, errs)) {
        return false;
    }
    // A null root passes like an empty object: it has no member names, so nothing is added and the
    // result is true.
    if (!root.isObject() && !root.isNull()) {
        *errs = "the body is not a JSON object";
        return false;
    }
    for (const auto& name : root.getMemberNames()) {
        const auto& member = root[name];
        // Members already copied stay in args: {"a":1,"b":[],"c":2} leaves a=1, reports b and does
        // not reach c.
        if (member.isArray() || member.isObject()) {
            *errs = "member " + name + " is not a scalar";
            return false;
        }
        (*args)[name] = memberText(member);
    }
    return true;
}

// An absent name and an empty value give the same "", which is what lets HttpAllArgs::operator[]
// go on to its next source in both cases.
std::string lookupIn(const ArgsMap& args, const std::string& name) {
    auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
}

std::string lookupIn(const Json::Value& args, const std::string& name) {
    // A top level that is neither an object nor null throws here (jsoncpp's own message).
    return memberText(args[name]);
}

// A raw body has no named arguments, so for this holder a lookup goes straight on to the URL query
// and the headers.
std::string lookupIn(const std::string&, const std::string&) { return {}; }

// Required arguments of each route and the joiner its message uses (last_joiner, when set, before
// the last name).
struct RequiredArgs {
    // The order matters twice: checkRequiredArgs tests the names in it and requiredArgsMessage
    // prints them in it.
    std::vector<std::string> names;
    const char* joiner;
    const char* last_joiner = nullptr;
};

const std::map<std::string, RequiredArgs>& requiredArgsTable() {
    // The lambda runs once, on the first call, and the language makes that initialisation safe
    // between threads. Afterwards the table is only read, so the references handed out by
    // requiredEntry and requiredArgs stay valid.
    static const std::map<std::string, RequiredArgs> table = [] {
        const RequiredArgs source4{{"schema", "vhost", "app", "stream"}, ","};
        const RequiredArgs key{{"key"}, ","};
        const RequiredArgs stream_id{{"stream_id"}, ","};
        const RequiredArgs record{{"type", "vhost", "app", "stream"}, ","};
        const RequiredArgs record_files{{"vhost", "app", "stream"}, ", "};
        std::map<std::string, RequiredArgs> t;
        // A key need not be a path: checkApiSecret uses this one to word its missing-secret
        // message like the others.
        t["secret"] = {{"secret"}, ","};
        t["/index/api/isMediaOnline"] = source4;
        t["/index/api/getMediaPlayerList"] = {{"schema", "vhost", "app", "stream"}, ", "};
        t["/index/api/getMediaInfo"] = source4;
        t["/index/api/close_stream"] = source4;
        t["/index/api/kick_session"] = {{"id"}, ","};
        t["/index/api/addStreamProxy"] = {{"vhost", "app", "stream", "url"}, ","};
        t["/index/api/delStreamProxy"] = key;
        t["/index/api/addStreamPusherProxy"] = {{"schema", "vhost", "app", "stream", "dst_url"}, ", "};
        t["/index/api/delStreamPusherProxy"] = key;
        t["/index/api/addFFmpegSource"] = {{"src_url", "dst_url", "timeout_ms"}, ","};
        t["/index/api/delFFmpegSource"] = key;
        t["/index/api/getProxyPusherInfo"] = key;
        t["/index/api/getProxyInfo"] = key;
        t["/index/api/getRtpInfo"] = stream_id;
        t["/index/api/closeRtpServer"] = stream_id;
        t["/index/api/pauseRtpCheck"] = stream_id;
        t["/index/api/resumeRtpCheck"] = stream_id;
        t["/index/api/openRtpServer"] = {{"port", "stream_id"}, ", "};
        t["/index/api/connectRtpServer"] = {{"stream_id", "dst_url", "dst_port"}, ", "};
        t["/index/api/updateRtpServerSSRC"] = {{"stream_id", "ssrc"}, ", "};
        t["/index/api/startSendRtp"] = {{"vhost", "app", "stream", "ssrc", "dst_url", "dst_port", "is_udp"}, ", "};
        t["/index/api/startSendRtpPassive"] = {{"vhost", "app", "stream", "ssrc"}, ", "};
        t["/index/api/stopSendRtp"] = {{"vhost", "app", "stream"}, ", "};
        t["/index/api/startRecord"] = record;
        t["/index/api/stopRecord"] = record;
        t["/index/api/isRecording"] = record;
        t["/index/api/setRecordSpeed"] = {{"schema", "vhost", "app", "stream", "speed"}, ", "};
        t["/index/api/seekRecordStamp"] = {{"schema", "vhost", "app", "stream", "stamp"}, ", "};
        t["/index/api/deleteRecordDirectory"] = record_files;
        t["/index/api/getMp4RecordFile"] = record_files;
        t["/index/api/getSnap"] = {{"url", "timeout_sec", "expire_sec"}, ", "};
        t["/index/api/webrtc"] = {{"type"}, ","};
        t["/index/api/delete_webrtc"] = {{"id", "token"}, ", "};
        // the stream a WebRTC plugin asks for through "url"
        t["webrtc url"] = {{"app", "stream"}, ", "};
        t["/index/hook/on_rtsp_auth"] = {{"user_name"}, ","};
        t["/index/hook/on_stream_not_found_ffmpeg"] = {{"vhost", "app", "stream"}, ","};
        t["/index/hook/on_stream_not_found"] = {{"vhost", "app", "stream", "schema"}, ",", ", "};
        return t;
    }();
    return table;
}

// A missing entry is a mistake in the calling code and not in the request, so it throws
// std::logic_error, which carries no API code. Where a route may be unlisted, ask hasRequiredArgs
// first.
const RequiredArgs& requiredEntry(const std::string& route) {
    auto it = requiredArgsTable().find(route);
    if (it == requiredArgsTable().end()) {
        throw std::logic_error("no required-argument list for " + route);
    }
    return it->second;
}

// Being local to the function, the setting is constructed at the first call and not during static
// initialisation.
toolkit::CachedSetting<std::string>& secretSetting() {
    static toolkit::CachedSetting<std::string> secret("api.secret", true);
    return secret;
}

}  // namespace

ArgsMap getAllArgs(const mediakit::Parser& parser) {
    ArgsMap args;
    const std::string& type = parser["Content-Type"];
    // Only the start of the type is compared, so parameters may follow, as in "application/json;
    // charset=utf-8".
    if (startsWith(type, "application/x-www-form-urlencoded")) {
        for (auto& [name, value] : mediakit::parseArgs(parser.content())) args[name] = value;
    } else if (startsWith(type, "application/json")) {
        std::string errs;
        // A body that cannot be read whole is only logged: the members read so far are kept and
        // the URL query is still merged below.
        if (!readJsonArgs(parser.content(), &args, &errs)) {
            WarnL << errs;
        }
    } else if (!type.empty()) {
        WarnL << "invalid Content-Type:" << type;
    }
    // This runs after the body so that the query wins: a=1 in the body and a=2 in the URL give
    // a=2.
    for (auto& [name, value] : parser.getUrlArgs()) {
        args[name] = value;
    }
    return args;
}

template <typename Args>
toolkit::variant HttpAllArgs<Args>::operator[](const std::string& name) const {
    // Each source is asked only while the text is still empty, so an argument present with an
    // empty value does not hide a filled one in a later source.
    std::string text = lookupIn(*_args, name);
    if (text.empty()) {
        text = lookupIn(_parser->getUrlArgs(), name);
    }
    if (text.empty()) {
        text = (*_parser)[name];
    }
    return toolkit::variant(std::move(text));
}

// The member template is defined in this file, so other files can link only against the argument
// types instantiated here; a new Args type needs its own line, and a lookupIn overload.
template class HttpAllArgs<ArgsMap>;
template class HttpAllArgs<Json::Value>;
template class HttpAllArgs<std::string>;

namespace {

// The whole text of name as a T in [min, max]; fallback when empty; -300 naming what() otherwise.
template <typename T>
T rangedValue(const MapArgs& args, const std::string& name, T min, T max, T fallback, const char* what) {
    const std::string text = args.get(name);
    // The fallback is returned as it is, without being held against min and max.
    if (text.empty()) {
        return fallback;
    }
    T value{};
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    // Each condition stops a different input: ec a number too large for T, stop != end trailing
    // text such as "8x", isfinite the "inf" and "nan" that from_chars accepts for a double.
    // Without isfinite a NaN would get through, since both of its range comparisons are false. A
    // leading blank or "+" is refused as well, because from_chars skips neither.
    if (ec != std::errc() || stop != end || !std::isfinite(static_cast<double>(value)) || value < min || value > max) {
        std::ostringstream message;
        message << "\"" << name << "\" must be " << what << " from " << min << " to " << max;
        throw InvalidArgsException(message.str());
    }
    return value;
}

}  // namespace

int64_t rangedArg(const MapArgs& args, const std::string& name, int64_t min, int64_t max, int64_t fallback) {
    return rangedValue(args, name, min, max, fallback, "an integer");
}

double rangedNumberArg(const MapArgs& args, const std::string& name, double min, double max, double fallback) {
    return rangedValue(args, name, min, max, fallback, "a number");
}

bool switchArg(const MapArgs& args, const std::string& name, bool fallback) {
    const std::string text = args.get(name);
    if (strcasecmp(text.c_str(), "true") == 0) return true;
    if (strcasecmp(text.c_str(), "false") == 0) return false;
    // An empty text matches neither word above and comes back from rangedArg as the fallback, 1 or
    // 0. Other integers count as on, so "2" and "-1" give true, while "yes" throws.
    return rangedArg(args, name, INT64_MIN, INT64_MAX, fallback ? 1 : 0) != 0;
}

std::string apiSecret() { return secretSetting().get(); }

bool secretEquals(const std::string& given, const std::string& expected) {
    // The sizes must be compared first, because CRYPTO_memcmp reads given.size() bytes from both
    // buffers.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

namespace {

// The socket's own peer address, not the forwarded one the HTTP session reports.
std::string socketPeer(toolkit::SockInfo& sender) {
    // A sender that is not a SocketHelper offers no socket here, so its own answer has to do.
    if (auto* helper = dynamic_cast<toolkit::SocketHelper*>(&sender)) {
        return helper->getSock()->get_peer_ip();
    }
    return sender.get_peer_ip();
}

// With no header name configured nothing counts as forwarded; a header that is present but empty
// does not count either.
bool carriesForwardedAddress(const mediakit::Parser& parser) {
    const auto header = toolkit::mINI::Instance().get("http.forwarded_ip_header");
    return !header.empty() && !parser[header].empty();
}

}  // namespace

template <typename Args>
void checkApiSecret(toolkit::SockInfo& sender, const HttpAllArgs<Args>& args) {
    if (socketPeer(sender) == "127.0.0.1" && !carriesForwardedAddress(args.getParser())) {
        return;
    }
    const std::string secret = args["secret"];
    if (secret.empty()) {
        throw InvalidArgsException(requiredArgsMessage("secret"));
    }
    if (!secretEquals(secret, apiSecret())) {
        throw AuthException("secret错误");
    }
}

template void checkApiSecret(toolkit::SockInfo&, const HttpAllArgs<ArgsMap>&);
template void checkApiSecret(toolkit::SockInfo&, const HttpAllArgs<Json::Value>&);
template void checkApiSecret(toolkit::SockInfo&, const HttpAllArgs<std::string>&);

std::string requiredArgsMessage(const std::string& route) {
    const auto& entry = requiredEntry(route);
    std::string message = "缺少必要参数:";
    for (size_t i = 0; i < entry.names.size(); ++i) {
        // The separator goes before each name but the first. For on_stream_not_found, i = 3 is the
        // last of four names and takes last_joiner, giving "vhost","app","stream", "schema".
        if (i != 0) message += i + 1 == entry.names.size() && entry.last_joiner ? entry.last_joiner : entry.joiner;
        message += "\"" + entry.names[i] + "\"";
    }
    return message;
}

const std::vector<std::string>& requiredArgs(const std::string& route) { return requiredEntry(route).names; }

bool hasRequiredArgs(const std::string& route) { return requiredArgsTable().count(route) != 0; }

template <typename Args>
void checkRequiredArgs(const std::string& route, const HttpAllArgs<Args>& args) {
    for (const auto& name : requiredArgs(route)) {
        // The lookup covers the query and the headers too, so a required argument may arrive in
        // any of them. The first empty one ends the check.
        if (args[name].empty()) {
            throw InvalidArgsException(requiredArgsMessage(route));
        }
    }
}

template void checkRequiredArgs(const std::string&, const HttpAllArgs<ArgsMap>&);
template void checkRequiredArgs(const std::string&, const HttpAllArgs<Json::Value>&);
template void checkRequiredArgs(const std::string&, const HttpAllArgs<std::string>&);

void checkStreamNames(const MapArgs& args) {
    for (const char* name : {"vhost", "app", "stream"}) {
        if (!urlNameAccepted(args.get(name))) {
            throw InvalidArgsException(std::string("\"") + name + "\" is not a valid stream name");
        }
    }
}

mediakit::ProtocolOption protocolOptionFromArgs(const MapArgs& args) {
    // The kit's loader reads lower-case names; the holder's own order (body, query, headers) decides
    // which text of a name counts.
    std::map<std::string, std::string> texts;
    // emplace keeps an entry that is already there, so the order of the three take calls below is
    // the precedence: body, query, headers.
    auto take = [&texts](const auto& map) {
        for (const auto& [name, value] : map) {
            std::string lower = name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Empty values are left out so that they do not occupy the name and block a filled one
            // from a later source.
            if (!value.empty()) texts.emplace(std::move(lower), value);
        }
    };
    take(args.getArgs());
    take(args.getParser().getUrlArgs());
    take(args.getParser().getHeader());
    // where a stream's files go is the operator's setting, never a request's
    for (auto it = texts.begin(); it != texts.end();) {
        // The names are lower-case by now, so "MP4_Save_Path" is caught too: "mp4_save_path" has
        // 13 characters and its last 10, from position 3, match.
        const bool save_path = it->first.size() > 10 && it->first.compare(it->first.size() - 10, 10, "_save_path") == 0;
        it = save_path ? texts.erase(it) : std::next(it);
    }
    for (const char* name : {"continue_push_ms", "mp4_max_second"}) {
        // Called only for its exception, the value is dropped: 4294967295 passes and 4294967296 is
        // refused before the option is built.
        rangedArg(args, name, 0, UINT32_MAX);
    }
    return mediakit::ProtocolOption(texts);
}
