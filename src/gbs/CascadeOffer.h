#pragma once
// What a cascade call makes of an upper platform's INVITE: its GB/T 28181 headers and SDP offer
// checked and read, and the send-only SDP answer. Free of any SIP session so it can be tested alone.

#include <cstdint>
#include <optional>
#include <string>

#include "qv_gbs_media.pb.h"

namespace sip {
class SdpContents;
}

// First values of the headers the call reads; nullopt when a header is absent.
struct CascadeHeaders {
    std::optional<std::string> subject;
    std::optional<std::string> stream_id;
    std::optional<std::string> cascade_id;
};

class CascadeOffer {
public:
    // Runs the checks in order; "" when the call can go on, else the Warning text of the 488.
    // Fields keep what was read before a failure.
    std::string parse(const CascadeHeaders& headers, const sip::SdpContents& offer);

    // The send-only answer for the local port, with address in the o= and c= lines.
    std::string build_answer(const std::string& sip_id, const std::string& address, uint16_t port) const;

    // Where the node sends (or connects) to; unused when the node listens (TCP, peer active).
    bool passive() const { return !udp && peer_setup_active; }

    qv::media::MediaTuple tuple;
    std::string ssrc;
    std::string app;        // "rtp" live, "rtp_record" history
    std::string stream_id;  // of the engine source
    bool history = false;
    bool audio = false;
    bool udp = true;
    bool peer_setup_active = false;
    std::string peer_address;  // an IP address literal
    uint16_t peer_port = 0;
    std::string session_name;
    int64_t start = 0;  // history: the t= line
    int64_t end = 0;
    double download_speed = 1.0;  // a=downloadspeed of a download
    int payload_type = 96;        // of the first codec
    std::string codec_name;
    uint32_t clock_rate = 90000;
};

// Warning texts of the rejected INVITE beyond those of the device call.
extern const char* const kWarnMediaTuple;
extern const char* const kWarnNoMedia;
extern const char* const kWarnNoFormat;
extern const char* const kWarnNoTime;
extern const char* const kWarnPeer;
