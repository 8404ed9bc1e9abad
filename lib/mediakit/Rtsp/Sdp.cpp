/*
 * Converts between SDP text and SdpTrack lists, and between codec configuration and the fmtp
 * strings that carry it. parseSdp() stores fmtp as raw text, and paramSets() and aacConfig()
 * decode it when called, through fmtpValue() and the base64 or hex decoder. In the other direction
 * h264Fmtp(), h265Fmtp() and aacFmtp() build such strings, and makeSdp() writes a track's fmtp out
 * as it stands. The functions share no state.
 */
#include "mediakit/Rtsp/Sdp.h"

#include <boost/beast/core/detail/base64.hpp>

#include <sstream>
#include <stdexcept>
#include <strings.h>

namespace mediakit {

namespace b64 = boost::beast::detail::base64;

namespace {
std::string base64Encode(const std::string &in) {
    std::string out(b64::encoded_size(in.size()), '\0');
    out.resize(b64::encode(out.data(), in.data(), in.size()));
    return out;
}

std::string base64Decode(const std::string &in) {
    // decoded_size() assumes whole groups of four; a last partial group (unpadded or malformed input)
    // still yields up to two bytes
    std::string out(b64::decoded_size(in.size()) + 3, '\0');
    auto r = b64::decode(out.data(), in.data(), in.size());
    // Decoding stops at the first character outside the alphabet, '=' included, and r.first counts
    // the bytes written until then. Bad input therefore gives a short or empty result, not an
    // error.
    out.resize(r.first);
    return out;
}

// Value of key=value in a ';'-separated fmtp list, case-insensitive key.
std::string fmtpValue(const std::string &fmtp, const char *key) {
    size_t pos = 0;
    while (pos < fmtp.size()) {
        auto semi = fmtp.find(';', pos);
        std::string item = fmtp.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        // pos moves on before the blank check below, so the continue for an empty item, as in
        // "a=1;;b=2", cannot loop forever.
        pos = semi == std::string::npos ? fmtp.size() : semi + 1;
        auto b = item.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        item = item.substr(b);
        auto eq = item.find('=');
        // The length test is needed because strncasecmp() looks at eq characters only: without it
        // the item "conf=1" would match the key "config". Splitting at the first '=' leaves base64
        // padding in the value.
        if (eq != std::string::npos && strncasecmp(item.c_str(), key, eq) == 0 && strlen(key) == eq) {
            auto v = item.substr(eq + 1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
            return v;
        }
    }
    return {};
}

// Two digits make one byte, so "1210" gives 0x12 0x10. One bad digit discards the whole result,
// while an odd digit at the end is ignored.
std::string hexDecode(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(char(hi * 16 + lo));
    }
    return out;
}
} // namespace

// Sets that are absent or decode to nothing are left out, so a position in the result does not
// tell which kind of set it holds. Other codecs give an empty list.
std::vector<std::string> SdpTrack::paramSets() const {
    std::vector<std::string> out;
    if (strcasecmp(codec.c_str(), "H264") == 0) {
        std::string sets = fmtpValue(fmtp, "sprop-parameter-sets");
        size_t pos = 0;
        // pos may equal the size after a trailing comma; substr() then gives an empty string,
        // which is skipped.
        while (pos <= sets.size() && !sets.empty()) {
            auto comma = sets.find(',', pos);
            auto one = base64Decode(sets.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (!one.empty()) out.push_back(one);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    } else if (strcasecmp(codec.c_str(), "H265") == 0) {
        for (auto key : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
            auto one = base64Decode(fmtpValue(fmtp, key));
            if (!one.empty()) out.push_back(one);
        }
    }
    return out;
}

std::string SdpTrack::aacConfig() const { return hexDecode(fmtpValue(fmtp, "config")); }

std::string h264Fmtp(const std::string &sps, const std::string &pps) {
    std::ostringstream os;
    os << "packetization-mode=1";
    // The first byte is the NAL unit header and the next three are profile, constraint flags and
    // level: 67 42 C0 1E gives "42C01E". The SPS must come without a start code.
    if (sps.size() >= 4) {
        char pli[7];
        snprintf(pli, sizeof(pli), "%02X%02X%02X", uint8_t(sps[1]), uint8_t(sps[2]), uint8_t(sps[3]));
        os << "; profile-level-id=" << pli;
    }
    if (!sps.empty() && !pps.empty()) {
        os << "; sprop-parameter-sets=" << base64Encode(sps) << ',' << base64Encode(pps);
    }
    return os.str();
}

std::string h265Fmtp(const std::string &vps, const std::string &sps, const std::string &pps) {
    return "sprop-vps=" + base64Encode(vps) + "; sprop-sps=" + base64Encode(sps) + "; sprop-pps=" + base64Encode(pps);
}

std::string aacFmtp(const std::string &asc) {
    std::string hex;
    char b[3];
    // The unsigned type matters: a negative char would be widened to int and 0x90 printed as
    // FFFFFF90, which the three-byte buffer would cut to "FF".
    for (unsigned char c : asc) {
        snprintf(b, sizeof(b), "%02X", c);
        hex += b;
    }
    return "streamtype=5; profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3; "
           "config=" + hex;
}

std::string makeSdp(const std::vector<SdpTrack> &tracks, const std::string &session_name, const std::string &ip) {
    std::ostringstream os;
    os << "v=0\r\n"
       << "o=- 0 0 IN IP4 " << ip << "\r\n"
       << "s=" << session_name << "\r\n"
       << "c=IN IP4 0.0.0.0\r\n"
       << "t=0 0\r\n"
       << "a=range:npt=now-\r\n"
       << "a=control:*\r\n";
    for (size_t i = 0; i < tracks.size(); ++i) {
        const auto &t = tracks[i];
        // Port 0 names no transport here; in RTSP that is settled by SETUP.
        os << "m=" << (t.type == SdpTrack::Video ? "video" : "audio") << " 0 RTP/AVP " << int(t.pt) << "\r\n";
        os << "a=rtpmap:" << int(t.pt) << ' ' << t.codec << '/' << t.clock_rate;
        // The channel count is written only above one, matching parseSdp(), which reads a missing
        // count as 1.
        if (t.type == SdpTrack::Audio && t.channels > 1) {
            os << '/' << t.channels;
        }
        os << "\r\n";
        if (!t.fmtp.empty()) {
            os << "a=fmtp:" << int(t.pt) << ' ' << t.fmtp << "\r\n";
        }
        os << "a=control:trackID=" << i << "\r\n";
    }
    return os.str();
}

std::vector<SdpTrack> parseSdp(const std::string &sdp) {
    std::vector<SdpTrack> out;
    // Runs parallel to out. An unusable media section still gets an entry, so that the attribute
    // lines after it land there and do not overwrite the track before it.
    std::vector<bool> usable;
    std::istringstream is(sdp);
    std::string line;
    while (std::getline(is, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 2 || line[1] != '=') continue;
        if (line[0] == 'm') {
            SdpTrack t;
            std::istringstream ls(line.substr(2));
            std::string media, port, proto;
            int pt = -1;
            ls >> media >> port >> proto >> pt;
            bool ok = (media == "video" || media == "audio") && pt >= 0 && pt < 128;
            t.type = media == "video" ? SdpTrack::Video : SdpTrack::Audio;
            t.pt = uint8_t(ok ? pt : 0);
            // static payload types of G.711
            if (pt == 0) { t.codec = "PCMU"; t.clock_rate = 8000; }
            if (pt == 8) { t.codec = "PCMA"; t.clock_rate = 8000; }
            out.push_back(t);
            usable.push_back(ok);
            continue;
        }
        // Attributes ahead of the first m= line belong to the session and are passed over, a
        // session-wide a=control among them.
        if (out.empty() || line.compare(0, 2, "a=") != 0) continue;
        auto &t = out.back();
        auto attr = line.substr(2);
        auto colon = attr.find(':');
        std::string name = attr.substr(0, colon), value = colon == std::string::npos ? "" : attr.substr(colon + 1);
        if (name == "rtpmap" || name == "fmtp") {
            char *end = nullptr;
            long pt = strtol(value.c_str(), &end, 10);
            // Only the first payload type of the m= line is kept, so with "96 97" the rtpmap and
            // fmtp lines of 97 are ignored here.
            if (end == value.c_str() || pt != t.pt) continue;
            std::string rest = end;
            auto b = rest.find_first_not_of(' ');
            rest = b == std::string::npos ? "" : rest.substr(b);
            if (name == "fmtp") {
                t.fmtp = rest;
                continue;
            }
            // codec/clock[/channels]
            auto s1 = rest.find('/');
            t.codec = rest.substr(0, s1);
            if (s1 != std::string::npos) {
                // strtoul() stops at the next slash: "MPEG4-GENERIC/44100/2" gives clock rate
                // 44100, then 2 channels from the text after the second slash.
                t.clock_rate = uint32_t(strtoul(rest.c_str() + s1 + 1, nullptr, 10));
                auto s2 = rest.find('/', s1 + 1);
                t.channels = s2 == std::string::npos ? 1 : int(strtol(rest.c_str() + s2 + 1, nullptr, 10));
            }
        } else if (name == "control") {
            t.control = value;
        }
    }
    std::vector<SdpTrack> kept;
    for (size_t i = 0; i < out.size(); ++i) {
        // The check waits until the end because rtpmap follows the m= line. A dynamic payload type
        // without one still has an empty codec here, whereas types 0 and 8 pass on their defaults.
        if (usable[i] && !out[i].codec.empty() && out[i].clock_rate > 0 && out[i].channels > 0) {
            kept.push_back(std::move(out[i]));
        }
    }
    if (kept.empty()) {
        throw std::invalid_argument("no usable media in SDP");
    }
    return kept;
}

} // namespace mediakit
