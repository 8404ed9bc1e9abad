/*
 * Turns the header values of an INVITE into a verdict, a stream id and an SDP offer. The parse
 * step checks Subject, Stream-ID, SSRC against type and the playback times in that order, and
 * stops at the first failure with its warning text. The offer is formatted from the fields that
 * parsing fills, so it needs a successful parse before it. A separate helper reads the device's
 * address and port from the SDP that comes back.
 */
#include "gbs/MediaCallPlan.h"

#include <cinttypes>
#include <cstdio>

#include "common/utils.h"
#include "gbs/MediaTupleRule.h"
#include "sip/SdpContents.h"

// The extern declarations in the header give these pointers external linkage; a const at namespace
// scope would otherwise stay local to this file.
const char* const kWarnSubject = "header: Subject not exists";
const char* const kWarnSubjectInvalid = "header: Subject invalid";
const char* const kWarnSsrcInvalid = "header: Subject ssrc invalid";
const char* const kWarnStreamId = "header: Stream-ID not exist";
const char* const kWarnStreamIdInvalid = "header: Stream-ID invalid";
const char* const kWarnSsrcType = "header: Subject ssrc not match Stream-ID type";
const char* const kWarnPlayback = "header: Playback-Start, Playback-End not exist";
const char* const kWarnOpenRtp = "media: Open RTP Server fail";

namespace {

// Only leading blanks go; text of nothing but blanks becomes empty.
std::string skip_space(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    return text.substr(i);
}

time_t read_time(const std::optional<std::string>& header) {
    if (!header || header->empty()) {
        return 0;
    }
    const time_t t = ParsedDateTime(*header).time();
    // Absent, empty and any time at or before the epoch all become 0, the one value parse() takes
    // as missing.
    return t > 0 ? t : 0;
}

}  // namespace

// With "abc:0123,x:0" the colon is at 3 and the comma at 8, so the SSRC text is 8 - 3 - 1 = 4
// characters, "0123". Without a comma the length is huge and substr stops at the end of the text.
std::string read_subject(const std::optional<std::string>& subject, std::string* sender, std::string* ssrc,
                         uint32_t* ssrc_value) {
    if (!subject || subject->empty()) {
        return kWarnSubject;
    }
    const std::string value = skip_space(*subject);
    const size_t colon = value.find(':');
    if (colon == std::string::npos || !is_stream_id_part(value.substr(0, colon))) {
        return kWarnSubjectInvalid;
    }
    *sender = value.substr(0, colon);
    *ssrc = value.substr(colon + 1, value.find(',', colon + 1) - colon - 1);
    if (!parse_ssrc_text(*ssrc, ssrc_value)) {
        return kWarnSsrcInvalid;
    }
    return "";
}

std::string read_stream_id(const std::optional<std::string>& header, StreamIdHeader* out) {
    if (!header || header->empty()) {
        return kWarnStreamId;
    }
    const std::string value = skip_space(*header);
    const size_t first = value.find(':');
    // Without the guard, npos + 1 would wrap to 0 and search from the start again.
    const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
    if (second == std::string::npos) {
        return kWarnStreamIdInvalid;
    }
    out->type = value.substr(0, first);
    out->device = value.substr(first + 1, second - first - 1);
    const size_t third = value.find(':', second + 1);
    // "playback:d1:c1:7" has colons at 8, 11 and 14, so the channel is the 14 - 11 - 1 = 2
    // characters from 12, "c1", and the extra part is "7".
    out->channel = value.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    if (third != std::string::npos) {
        out->extra = value.substr(third + 1);
    }
    // With device or channel empty the parts go unchecked, as parse() then keeps the sender as
    // stream id.
    if (!out->device.empty() && !out->channel.empty() &&
        (!is_stream_id_part(out->device) || !is_stream_id_part(out->channel) || (out->extra && !is_stream_id_part(*out->extra)))) {
        return kWarnStreamIdInvalid;
    }
    return "";
}

std::string MediaCallPlan::parse(const MediaCallHeaders& headers) {
    // Subject: "sender:ssrc,receiver:ssrc"
    std::string sender, ssrc;
    std::string warning = read_subject(headers.subject, &sender, &ssrc, &_ssrc_value);
    // Done before the warning is returned, so a bad SSRC still leaves the sender and the SSRC text
    // in the tuple.
    if (!sender.empty()) {
        offer_user = sender;
        stream_id = sender;
        tuple.set_channel_id(sender);
        tuple.set_ssrc(ssrc);
    }
    if (!warning.empty()) {
        return warning;
    }

    // Stream-ID: "type:device:channel[:extra]"
    StreamIdHeader id;
    if (warning = read_stream_id(headers.stream_id, &id); !warning.empty()) {
        return warning;
    }
    const std::string& type = id.type;
    if (!id.device.empty() && !id.channel.empty()) {
        // d1 and c1 give "d1_c1", and "d1_c1_7" with the extra part 7.
        stream_id = id.device + "_" + id.channel + (id.extra ? "_" + *id.extra : "");
        tuple.set_device_id(id.device);
        tuple.set_channel_id(id.channel);
    }

    // A leading 0 must come with type "stream" and any other SSRC must not: "0100" with "playback"
    // is rejected. An empty SSRC counts as not live.
    const bool live = !ssrc.empty() && ssrc[0] == '0';
    if (live != (type == "stream")) {
        return kWarnSsrcType;
    }

    if (is_history_ssrc(ssrc)) {
        playback_start = read_time(headers.playback_start);
        playback_end = read_time(headers.playback_end);
        if (playback_start == 0 || playback_end == 0) {
            return kWarnPlayback;
        }
    }

    // Both values are compared exactly, case included. Anything but "TCP" means UDP, and TCP
    // without "active" is passive.
    tcp = headers.transport && *headers.transport == "TCP";
    tcp_active = tcp && headers.transport_mode && *headers.transport_mode == "active";
    rtp_mode = !tcp ? mediakit::RtpServer::NONE : (tcp_active ? mediakit::RtpServer::ACTIVE : mediakit::RtpServer::PASSIVE);

    if (type == "playback") {
        session_name = "Playback";
    } else if (type == "download") {
        session_name = "Download";
        tuple.set_download(true);
        // Gives a download another stream id than a playback with the same headers: "d1_c1_1"
        // beside "d1_c1".
        stream_id += "_1";
    }
    return "";
}

std::string MediaCallPlan::build_offer(const std::string& address, uint16_t port) const {
    const char* setup = !tcp ? "" : (tcp_active ? "a=setup:active\r\n" : "a=setup:passive\r\n");
    // The casts make the times match PRId64 whatever the width of time_t. TCP on port 30000 gives
    // "m=video 30000 TCP/RTP/AVP 96 98"; a live call keeps both times at 0.
    return str_format_exact("v=0\r\no=%s 0 0 IN IP4 %s\r\ns=%s\r\nc=IN IP4 %s\r\nt=%" PRId64 " %" PRId64
                            "\r\nm=video %d %sRTP/AVP 96 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
                            "a=rtpmap:98 H264/90000\r\n%s%sy=%s\r\n",
                            offer_user.c_str(), address.c_str(), session_name.c_str(), address.c_str(),
                            static_cast<int64_t>(playback_start), static_cast<int64_t>(playback_end), port,
                            tcp ? "TCP/" : "", setup, tcp ? "a=connection:new\r\n" : "", tuple.ssrc().c_str());
}

bool rtp_peer_from_sdp(const sip::SdpContents& sdp, std::string* host, uint16_t* port) {
    const auto& session = sdp.session();
    if (session.media.empty()) {
        return false;
    }
    const auto& medium = session.media.front();
    *host = session.connectionAddress.empty() ? medium.connectionAddress : session.connectionAddress;
    // The range is tested before the cast to 16 bits, which would turn 65536 into 0. On false,
    // host may already have been written.
    if (host->empty() || medium.port == 0 || medium.port > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(medium.port);
    return true;
}
