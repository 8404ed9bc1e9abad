#pragma once
// Where a platform asks the node to send a stream as PS over RTP, checked before anything starts.

#include <cstdint>
#include <string>

#include "mediakit/Common/MediaSource.h"

// Transports in the platform's numbering (lumenfold.ky and ky.media share it).
enum SendRtpMode : int { kSendUdp = 1, kSendTcpPassive = 2, kSendTcpActive = 3 };

struct SendRtpTarget {
    std::string host;  // receiver; unused when the receiver connects (TCP passive)
    int port = 0;
    int src_port = 0;  // local port, 0 for any
    std::string ssrc;  // decimal text
    int mode = 0;      // 3 TCP active, 2 TCP passive, anything else UDP

    bool tcp_passive() const { return mode == kSendTcpPassive; }
    // "" when the target can be sent to, else what is wrong with it.
    std::string check() const;
    // PS on payload type 96, audio and video, no receiving; is_udp and passive by mode.
    mediakit::MediaSourceEvent::SendRtpArgs args() const;
};
