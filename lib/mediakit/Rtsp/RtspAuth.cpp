/*
 * Turns the value of an RTSP Authorization header into RtspCredentials and checks them against a
 * password. parseRtspAuthorization picks Basic or Digest by prefix and only extracts fields; the
 * proof is left to checkRtspCredentials, which for Digest recomputes the response through md5Hex
 * and compares. Parsing has to come first and return true before the check means anything.
 */
#include "mediakit/Rtsp/RtspAuth.h"

#include <openssl/evp.h>

#include <cctype>
#include <strings.h>

namespace mediakit {

namespace {

bool startsWithNoCase(const std::string &s, const char *prefix, size_t n) {
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

bool base64Decode(const std::string &in, std::string &out) {
    // EVP_DecodeBlock turns groups of 4 characters into 3 bytes, so other lengths are refused; the
    // cap of 4096 characters keeps the buffer within 3072 bytes.
    if (in.empty() || in.size() % 4 != 0 || in.size() > 4096) return false;
    std::string buf(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(buf.data()),
                            reinterpret_cast<const unsigned char *>(in.data()), int(in.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is cut per trailing '=': 8
    // characters ending in "==" decode to 6 bytes, of which 4 are kept.
    size_t pad = 0;
    if (in.back() == '=') ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
    buf.resize(size_t(n) - pad);
    out = std::move(buf);
    return true;
}

// name=value or name="value" pairs separated by commas.
bool parseDigestParams(const std::string &text, RtspCredentials &out) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        size_t eq = text.find('=', i);
        if (eq == std::string::npos) return false;
        std::string name = text.substr(i, eq - i);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        std::string value;
        i = eq + 1;
        // A quoted value runs to the next quote and may hold commas; an unquoted one stops at the
        // first comma and loses its trailing spaces.
        if (i < text.size() && text[i] == '"') {
            size_t close = text.find('"', i + 1);
            if (close == std::string::npos) return false;
            value = text.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            size_t end = text.find(',', i);
            if (end == std::string::npos) end = text.size();
            value = text.substr(i, end - i);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            i = end;
        }
        // Names match in either case, unknown ones are skipped, and a repeated name overwrites the
        // earlier value.
        for (auto &c : name) c = char(tolower(static_cast<unsigned char>(c)));
        if (name == "username")
            out.user = value;
        else if (name == "realm")
            out.realm = value;
        else if (name == "nonce")
            out.nonce = value;
        else if (name == "uri")
            out.uri = value;
        else if (name == "response")
            out.response = value;
        else if (name == "qop")
            out.qop = value;
        else if (name == "nc")
            out.nc = value;
        else if (name == "cnonce")
            out.cnonce = value;
    }
    return !out.user.empty() && !out.nonce.empty() && !out.uri.empty() && !out.response.empty();
}

bool equalsInConstantTime(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length instead of returning at the first, so the time
    // taken does not tell how many leading characters matched.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

std::string md5Hex(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: 0x3A becomes "3a", and the 16-byte digest gives 32
    // characters.
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

bool parseRtspAuthorization(const std::string &header, RtspCredentials &out) {
    out = RtspCredentials();
    if (startsWithNoCase(header, "Basic ", 6)) {
        std::string decoded;
        auto b64 = header.substr(6);
        while (!b64.empty() && b64.front() == ' ') b64.erase(0, 1);
        if (!base64Decode(b64, decoded)) return false;
        // Splits at the first colon, so the password may hold colons: "cam:a:b" gives user "cam"
        // and password "a:b".
        auto colon = decoded.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        out.basic = true;
        out.user = decoded.substr(0, colon);
        out.password = decoded.substr(colon + 1);
        return true;
    }
    if (startsWithNoCase(header, "Digest ", 7)) return parseDigestParams(header.substr(7), out);
    return false;
}

bool checkRtspCredentials(const RtspCredentials &cred, const std::string &realm, const std::string &method,
                          bool encrypted, const std::string &passwd) {
    // Without this, Basic credentials with an empty password would match an empty passwd.
    if (passwd.empty()) return false;
    if (cred.basic) {
        if (encrypted) return equalsInConstantTime(md5Hex(cred.user + ":" + realm + ":" + cred.password), passwd);
        return equalsInConstantTime(cred.password, passwd);
    }
    // An encrypted passwd already is the first hash and is used as it stands, so it has to be
    // lower-case hex like the output of md5Hex.
    const std::string ha1 = encrypted ? passwd : md5Hex(cred.user + ":" + realm + ":" + passwd);
    const std::string ha2 = md5Hex(method + ":" + cred.uri);
    std::string expected;
    if (cred.qop.empty()) {
        expected = md5Hex(ha1 + ":" + cred.nonce + ":" + ha2);
    } else {
        expected = md5Hex(ha1 + ":" + cred.nonce + ":" + cred.nc + ":" + cred.cnonce + ":" + cred.qop + ":" + ha2);
    }
    std::string given = cred.response;
    // Peers may send upper-case hex, while md5Hex gives lower case.
    for (auto &c : given) c = char(tolower(static_cast<unsigned char>(c)));
    return equalsInConstantTime(given, expected);
}

}  // namespace mediakit
