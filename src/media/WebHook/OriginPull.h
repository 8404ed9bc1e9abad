#pragma once
// An edge's pull of missing streams from its origin servers (cluster.origin_url), one origin after
// another until one serves the stream.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mediakit/Common/MediaSource.h"

// The marker every pull URL carries, so that an origin of the same kind refuses at once instead of
// looking further.
extern const char kEdgeMarker[];

// The origin at which the next pull starts (wraps from 255 to 0).
extern std::atomic<uint8_t> originStartIndex;

// The non-empty patterns of a ";"-separated setting, blanks trimmed.
std::vector<std::string> splitOriginUrls(const std::string& text);
// The pattern's two "%s" filled with app and stream ("%%" stands for "%"), then "?edge=1&vhost="
// and the request's vhost and "&" and its params. "" (with a warning) when the pattern holds
// another conversion or not exactly two "%s", or when app or stream is not a safe URL name.
std::string getPullUrl(const std::string& pattern, const mediakit::MediaInfo& info);
// The origin patterns of cluster.origin_url, taken at installation and replaced on reload.
std::shared_ptr<const std::vector<std::string>> originUrls();
// Takes cluster.origin_url now and follows its reloads from then on.
void watchOriginUrls();

// One pull attempt of the request's stream from origin number index (modulo the list), with its
// share of cluster.timeout_sec; a failed attempt goes on with the next origin until every one has
// failed once, then the waiting player is closed. Returns at once.
void pullStreamFromOrigin(std::shared_ptr<const std::vector<std::string>> urls, size_t index, size_t failed_cnt,
                          const mediakit::MediaInfo& info, const std::function<void()>& close_player);
