/*
 * Decides whether text from a request may be used as a setting, a media URL, a name, a path or a
 * host. Each check stands alone, keeps no state between calls and reports a refusal through its
 * return value, so the caller has to test it and choose the error. The helpers at the top are
 * shared by several of them.
 */
#include "media/WebApi/ApiChecks.h"

#include <cctype>
#include <cstring>

#include "common/utils.h"
#include "mediakit/Common/MediaSource.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/util.h"

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool hasControl(const std::string& s) {
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
    // count as control characters.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Counts the "%s" conversions of a printf template; -1 when it holds any other conversion.
int countTextPlaceholders(const std::string& text) {
    int count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // An escaped percent is skipped as a pair, so "%%s" counts 0, while "%5s" or a lone "%" at
        // the end gives -1.
        if (i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || text[i + 1] != 's') return -1;
        ++count;
        ++i;
    }
    return count;
}

}  // namespace

bool settableOverHttp(const std::string& key) {
    std::string lower = key;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (startsWith(lower, "ffmpeg.cmd") || startsWith(lower, "record.")) return false;
    // The length test also keeps size() - 10 from wrapping: "protocol." alone has 9 characters,
    // and compare would throw on the huge position.
    if (startsWith(lower, "protocol.") && lower.size() > 10 &&
        lower.compare(lower.size() - 10, std::string::npos, "_save_path") == 0) {
        return false;
    }
    for (const char* fixed :
         {"ffmpeg.bin", "ffmpeg.snap", "ffmpeg.log", "http.rootpath", "api.snaproot", "api.defaultsnap"}) {
        if (lower == fixed) return false;
    }
    return true;
}

bool configValueAccepted(const std::string& key, const std::string& value, std::string* why) {
    if (hasControl(value)) {
        *why = "a value holds no control character";
        return false;
    }
    if (key == "cluster.origin_url") {
        for (const auto& pattern : toolkit::split(value, ";")) {
            if (countTextPlaceholders(pattern) != 2) {
                *why = "each origin pattern takes exactly two \"%s\" and no other conversion";
                return false;
            }
        }
        return true;
    }
    return true;
}

bool mediaUrlAccepted(const std::string& url) {
    // The empty test comes first because front() needs at least one character.
    if (url.empty() || url.front() == '-' || hasControl(url) || url.find(' ') != std::string::npos) {
        return false;
    }
    for (const char* scheme : {"rtsp://", "rtsps://", "rtmp://", "rtmps://", "http://", "https://", "srt://"}) {
        if (startsWith(url, scheme) && url.size() > strlen(scheme)) return true;
    }
    return false;
}

bool urlNameAccepted(const std::string& name) {
    return mediakit::isSafeName(name) && name.find_first_of("?#&%@ \t\"<>") == std::string::npos;
}

bool recordPeriodAccepted(const std::string& period) {
    if (period.size() > 10) return false;
    // Only the characters and the length are checked, not the date: "2025-06-27" just fits, and an
    // empty period passes.
    for (char c : period) {
        if (!(c >= '0' && c <= '9') && c != '-') return false;
    }
    return true;
}

std::string resolvedUnder(const std::string& path, const std::string& root, bool strictly_below) {
    // A NUL counts as a control character, so a path that C file calls would cut short does not
    // get to resolved_under.
    return hasControl(path) ? "" : resolved_under(path, root, strictly_below);
}

bool hostPortAccepted(const std::string& host) {
    std::string name = host;
    std::string port;
    bool has_port = false;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string::npos) return false;
        // Taken before name is overwritten: "[::1]:8080" gives rest ":8080", then name "::1".
        const std::string rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (name.empty() || name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            has_port = true;
            port = rest.substr(1);
        }
    } else {
        // The first colon splits, so an unbracketed "fe80::1" leaves the port ":1" and is refused
        // below.
        const auto colon = name.find(':');
        if (colon != std::string::npos) {
            has_port = true;
            port = name.substr(colon + 1);
            name.erase(colon);
        }
        if (name.empty() || name.size() > 253 ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
                std::string::npos) {
            return false;
        }
    }
    if (has_port) {
        // At most five digits keep stoi from throwing; has_port makes "host:" fail here on its
        // empty port.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        const int value = std::stoi(port);
        if (value < 1 || value > 65535) return false;
    }
    return true;
}
