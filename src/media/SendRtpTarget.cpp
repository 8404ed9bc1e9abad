/*
 * Validates a send target and converts it into the kit's sending arguments. args() checks nothing
 * and narrows both ports to 16 bits, so check() must have returned "" before.
 */
#include "media/SendRtpTarget.h"

#include "common/utils.h"

std::string SendRtpTarget::check() const {
    uint32_t value = 0;
    if (!parse_ssrc32(ssrc, &value)) {
        return "ssrc is not a 32-bit decimal number: " + ssrc;
    }
    if (src_port < 0 || src_port > 65535) {
        return "source port out of range: " + std::to_string(src_port);
    }
    // Stands after the ssrc and source port tests, which hold for every mode, and before those on
    // host and port, which may stay unset here.
    if (tcp_passive()) {
        return "";
    }
    if (host.empty()) {
        return "target host is empty";
    }
    if (port < 1 || port > 65535) {
        return "target port out of range: " + std::to_string(port);
    }
    return "";
}

mediakit::MediaSourceEvent::SendRtpArgs SendRtpTarget::args() const {
    mediakit::MediaSourceEvent::SendRtpArgs args;
    args.is_udp = mode != kSendTcpActive && mode != kSendTcpPassive;
    args.passive = mode == kSendTcpPassive;
    args.dst_url = host;
    args.dst_port = static_cast<uint16_t>(port);
    args.ssrc = ssrc;
    args.src_port = static_cast<uint16_t>(src_port);
    args.pt = 96;
    args.use_ps = true;
    args.only_audio = false;
    args.recv_stream_id = "";
    return args;
}
