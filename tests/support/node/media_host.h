#pragma once
// The node's media host inside a test or benchmark process.
namespace test_support {

// Starts the media host once per process from a fresh config folder whose media-config.ini gives
// this process its own RTP port range; no HTTP, RTMP or RTSP server. False when it cannot start.
bool start_media_host();

}  // namespace test_support
