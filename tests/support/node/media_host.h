#pragma once
// The node's media host inside a test or benchmark process.
#include <string>

namespace test_support {

// Starts the media host once per process from a fresh config folder whose media-config.ini gives
// this process its own RTP port range, followed by ini_extra (more INI sections). With servers the
// HTTP, RTMP and RTSP servers listen on free loopback ports (MediaManager's *_port()), else none
// runs. False when it cannot start.
bool start_media_host(bool servers = false, const std::string& ini_extra = "");

}  // namespace test_support
