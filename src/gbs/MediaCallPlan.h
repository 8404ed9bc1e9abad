#pragma once
// What a device call makes of its INVITE: the checks of the GB/T 28181 headers, the stream id and
// tuple, the transport, and the receive-only SDP offer. Free of any SIP session so it can be tested
// on its own.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "mediakit/Rtp/RtpServer.h"
#include "qv_gbs_media.pb.h"

namespace sip {
class SdpContents;
}

// First values of the headers the call reads; nullopt when a header is absent.
struct MediaCallHeaders {
    std::optional<std::string> subject;
    std::optional<std::string> stream_id;
    std::optional<std::string> playback_start;
    std::optional<std::string> playback_end;
    std::optional<std::string> transport;
    std::optional<std::string> transport_mode;
};

class MediaCallPlan {
public:
    // Runs the header checks in order. Returns "" when the call can go on, else the Warning text of
    // the first failed check (the INVITE is then answered 488). Fields keep what was read before.
    std::string parse(const MediaCallHeaders& headers);

    // The SDP offer for the receive port and the address of the o= and c= lines.
    std::string build_offer(const std::string& address, uint16_t port) const;

    // The numeric SSRC the RTP port filters on (valid after a successful parse).
    uint32_t ssrc_value() const { return _ssrc_value; }

    std::string offer_user;
    std::string stream_id;
    qv::media::MediaTuple tuple;
    bool tcp = false;
    // TCP active: the node connects to the device after the ACK. Never set for UDP.
    bool tcp_active = false;
    // How the RTP port receives: UDP only, TCP passive or TCP active.
    mediakit::RtpServer::TcpMode rtp_mode = mediakit::RtpServer::NONE;
    time_t playback_start = 0;
    time_t playback_end = 0;
    std::string session_name = "Play";

private:
    uint32_t _ssrc_value = 0;
};

// Where the device sends from in TCP active mode: the session-level c= address (or that of the first
// medium when only the medium has one) and the first m= port. False when either is missing or the
// port is out of range.
bool rtp_peer_from_sdp(const sip::SdpContents& sdp, std::string* host, uint16_t* port);

// The Subject header "sender:ssrc,receiver:ssrc": sender (an id part) and the SSRC text with its
// value (empty text: 0). "" when it reads, else kWarnSubject, kWarnSubjectInvalid or
// kWarnSsrcInvalid; the fields keep what was read before the failure.
std::string read_subject(const std::optional<std::string>& subject, std::string* sender, std::string* ssrc,
                         uint32_t* ssrc_value);

// The Stream-ID header "type:device:channel[:extra]". "" when it reads (device or channel may be
// empty), kWarnStreamId when absent or empty, else kWarnStreamIdInvalid.
struct StreamIdHeader {
    std::string type;
    std::string device;
    std::string channel;
    std::optional<std::string> extra;
};
std::string read_stream_id(const std::optional<std::string>& header, StreamIdHeader* out);

// Warning texts of the rejected INVITE.
extern const char* const kWarnSubject;
extern const char* const kWarnSubjectInvalid;
extern const char* const kWarnSsrcInvalid;
extern const char* const kWarnStreamId;
extern const char* const kWarnStreamIdInvalid;
extern const char* const kWarnSsrcType;
extern const char* const kWarnPlayback;
extern const char* const kWarnOpenRtp;
