#pragma once

#include <string>

#include <gflags/gflags.h>

// Process flags of the entry point; any of them may be overwritten once by the configuration service.
DECLARE_int32(idle_timeout_sec);
DECLARE_int32(port);
DECLARE_string(config);
DECLARE_bool(daemon);
DECLARE_string(ip);
DECLARE_string(public_ip);
DECLARE_string(public_domain);
DECLARE_int32(media_http_port);
DECLARE_int32(media_rtsp_port);
DECLARE_int32(media_rtmp_port);
DECLARE_string(play_prefix);
DECLARE_string(config_addr);
DECLARE_string(sid);
DECLARE_int32(config_timeout_ms);
DECLARE_int32(config_connect_timeout_ms);

// Normalises the config flag ("" -> ".", trailing "/") and creates that directory with its parents.
// Returns false when it cannot be created.
bool prepare_config_directory();

// The address peers reach the node at, for SDP and push replies: public_domain's cached address when
// it resolves (looked up again in the background after kNodeDomainCacheSec), else public_ip when
// set, else ip. Each choice is traced at verbose level 1.
std::string node_address();
constexpr int kNodeDomainCacheSec = 60;
