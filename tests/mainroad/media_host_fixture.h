#pragma once
// The media host of an in-process test: started once per test process.

#include <stdlib.h>

#include <fstream>
#include <string>

#include "config/flags.h"
#include "media/MediaManager.h"
#include "sip_test_client.h"

namespace sip_test {

// Starts the media host from a fresh config folder whose media-config.ini gives this process its own
// RTP port range; no HTTP, RTMP or RTSP server.
inline bool start_media_host() {
    char dir[] = "/tmp/mainroad-host-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return false;
    }
    FLAGS_config = std::string(dir) + "/";
    std::ofstream(FLAGS_config + "media-config.ini") << "[rtp_proxy]\nport_range=" << private_rtp_port_range() << "\n";
    FLAGS_media_http_port = 0;
    FLAGS_media_rtmp_port = 0;
    FLAGS_media_rtsp_port = 0;
    return SingleT<MediaManager>::constructor()->init().ok();
}

}  // namespace sip_test
