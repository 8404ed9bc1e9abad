#pragma once
// RTSP authentication (RFC 2617 as RTSP uses it, RFC 2326): the credentials of an Authorization
// header and their check against the password a listener gives.
#include <string>

namespace mediakit {

struct RtspCredentials {
    bool basic = false;  // Basic: password in the clear; else Digest
    std::string user;
    std::string password;                                      // Basic
    std::string realm, nonce, uri, response, qop, nc, cnonce;  // Digest
};

// Parses "Basic <base64 user:password>" or "Digest name=value, ..."; false when malformed.
bool parseRtspAuthorization(const std::string &header, RtspCredentials &out);

// Whether the credentials prove passwd (in the clear, or MD5(user:realm:password) when encrypted)
// for a request of method under realm.
bool checkRtspCredentials(const RtspCredentials &cred, const std::string &realm, const std::string &method,
                          bool encrypted, const std::string &passwd);

// The lower-case hex MD5 of text.
std::string md5Hex(const std::string &text);

}  // namespace mediakit
