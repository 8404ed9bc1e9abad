/*
 * Turns the INVITE's headers and SDP offer into the fields a cascade call works with, and writes
 * the SDP answer from those same fields. Parsing goes from the Subject to the stream id header and
 * then to the SDP, and later steps overwrite what earlier ones set, so their order matters. The
 * first failed check returns its warning text. The answer depends on a successful parse, since it
 * echoes the session name, codec, transport and SSRC found there.
 */
#include "gbs/CascadeOffer.h"

#include <cstdlib>

#include "common/utils.h"
#include "gbs/MediaCallPlan.h"
#include "sip/SdpContents.h"
#include "toolkit/Network/sockutil.h"

const char* const kWarnMediaTuple = "media tuple fail";
const char* const kWarnNoMedia = "contents: no session media";
const char* const kWarnNoFormat = "contents: no media format";
const char* const kWarnNoTime = "contents: no session time";
const char* const kWarnPeer = "contents: media address invalid";

std::string CascadeOffer::parse(const CascadeHeaders& headers, const sip::SdpContents& offer) {
    std::string sender;
    uint32_t ssrc_value = 0;
    std::string warning = read_subject(headers.subject, &sender, &ssrc, &ssrc_value);
    // The Subject's sender is a first guess at the channel and stream id; a complete stream id
    // header replaces both below.
    if (!sender.empty()) {
        tuple.set_channel_id(sender);
        tuple.set_ssrc(ssrc);
        stream_id = sender;
    }
    if (warning == kWarnSsrcInvalid || (warning.empty() && ssrc.empty())) {
        return kWarnSubjectInvalid;  // the SSRC the node sends with must be one
    }
    if (!warning.empty()) {
        return warning;
    }

    // Trailing characters that are not digits are cut: "3402ab" becomes "3402", and a value
    // without digits becomes empty.
    if (headers.cascade_id && !headers.cascade_id->empty()) {
        std::string id = *headers.cascade_id;
        while (!id.empty() && (id.back() < '0' || id.back() > '9')) id.pop_back();
        tuple.set_cascade(id);
    }

    StreamIdHeader id;
    warning = read_stream_id(headers.stream_id, &id);
    if (warning == kWarnStreamIdInvalid) {
        return warning;
    }
    // Within this method only this branch sets the device id, so a header that is absent or lacks
    // a part leads to the tuple warning below.
    if (warning.empty() && !id.device.empty() && !id.channel.empty()) {
        stream_id = id.device + "_" + id.channel + (id.extra ? "_" + *id.extra : "");
        tuple.set_device_id(id.device);
        tuple.set_channel_id(id.channel);
    }
    if (tuple.device_id().empty() || tuple.channel_id().empty()) {
        return kWarnMediaTuple;
    }

    const auto& session = offer.session();
    if (session.media.empty()) {
        return kWarnNoMedia;
    }
    const auto& medium = session.media.front();
    audio = medium.name != "video";
    tuple.set_audio(audio);
    // A c= line of the medium takes precedence over the session's.
    peer_address = medium.connectionAddress.empty() ? session.connectionAddress : medium.connectionAddress;
    session_name = session.name;
    if (session_name == "Playback" || session_name == "Download") {
        if (session.times.empty()) {
            return kWarnNoTime;
        }
        history = true;
        start = static_cast<int64_t>(session.times.front().first);
        end = static_cast<int64_t>(session.times.front().second);
    }
    if (session_name == "Download") {
        tuple.set_download(true);
        const auto speeds = medium.getValues("downloadspeed");
        if (!speeds.empty()) {
            // Text that is no number reads as 0, so it falls back to 1.0 just as a negative speed
            // does; "4" gives 4.0.
            const double speed = std::strtod(speeds.front().c_str(), nullptr);
            download_speed = speed > 0 ? speed : 1.0;
        }
    }
    const auto codecs = medium.codecs();
    if (codecs.empty()) {
        return kWarnNoFormat;
    }
    payload_type = codecs.front().payloadType;
    codec_name = codecs.front().name;
    clock_rate = codecs.front().rate;
    if (medium.protocol == "TCP/RTP/AVP") {
        udp = false;
        for (const auto& setup : medium.getValues("setup")) {
            peer_setup_active = peer_setup_active || setup == "active";
        }
    }
    // An address literal only: a host name would need a lookup on the thread that sends.
    sockaddr_storage literal{};
    socklen_t literal_len = 0;
    // A listening node never dials the peer, so address and port matter only when it sends or
    // connects itself.
    if (!passive() && (!toolkit::SockUtil::make_sockaddr(peer_address, 0, literal, literal_len) || medium.port < 1 ||
                       medium.port > 65535)) {
        return kWarnPeer;
    }
    // Only a passive call gets here with a port above 65535; 70000 is stored as 0 instead of
    // wrapping to 4464.
    peer_port = static_cast<uint16_t>(medium.port <= 65535 ? medium.port : 0);
    app = history ? "rtp_record" : "rtp";
    if (history) {
        // The SSRC in the name keeps replays of one channel with different SSRCs apart; it
        // replaces the id built from the headers.
        stream_id = tuple.device_id() + "_" + tuple.channel_id() + "_" + ssrc;
    }
    return "";
}

std::string CascadeOffer::build_answer(const std::string& sip_id, const std::string& address, uint16_t port) const {
    std::string sdp = "v=0\r\no=" + sip_id + " 0 0 IN IP4 " + address + "\r\ns=" + session_name + "\r\nc=IN IP4 " +
                      address + "\r\nt=0 0\r\nm=video " + std::to_string(port) + " " + (udp ? "" : "TCP/") +
                      "RTP/AVP " + std::to_string(payload_type) +
                      "\r\na=sendonly\r\na=rtpmap:" + std::to_string(payload_type) + " " + codec_name + "/" +
                      std::to_string(clock_rate) + "\r\n";
    if (!udp) {
        // The answer takes the role opposite to an active peer; an offer with another setup value,
        // or none, makes the node connect.
        sdp += passive() ? "a=setup:passive\r\n" : "a=setup:active\r\n";
        sdp += "a=connection:new\r\n";
    }
    return sdp + "y=" + ssrc + "\r\n";
}
