#pragma once
// Many listening devices in one process (tcp-active only): each port waits for the server's
// connection and then sends the frames from the first one, paced in real time, as PS over RTP with
// its own SSRC. The frames are read once and shared; a few threads serve all ports.

#include "mediakit/Extension/Frame.h"

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace gbdevice {

struct FleetOptions {
    std::string host;
    sockaddr_storage address{}; // the host's, any port
    socklen_t address_len = 0;
    std::vector<uint16_t> ports;
    std::vector<uint32_t> ssrcs; // one per port
    uint8_t pt = 96;
    double speed = 1;            // 0: as fast as possible
    int loop = 1;                // 0: endless
    int threads = 1;
};

// Listens on every port ("gb-device: listening on HOST:PORT" to standard error for each), serves
// them until each has sent its loops or lost its connection, and prints the totals. frames: one
// pass of the input in stamp order, the first of them a key frame. Returns the exit status.
int runFleet(const FleetOptions &o, const std::vector<mediakit::CodecId> &codecs,
             const std::vector<mediakit::Frame::Ptr> &frames);

} // namespace gbdevice
