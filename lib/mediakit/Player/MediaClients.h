#pragma once
// The client of a URL: RTSP and RTMP (play or push), HTTP-FLV and HLS (play).
#include "mediakit/Common/MediaClient.h"
#include "mediakit/Common/MediaSource.h"
#include "toolkit/Poller/EventPoller.h"

namespace mediakit {

// A player of url on poller: "rtsp://", "rtmp://", "http://...m3u8" (HLS), other "http://" (FLV);
// null for another scheme.
MediaClient::Ptr createPlayer(const std::string &url, const toolkit::EventPoller::Ptr &poller);
// A pusher of the source's packets to url ("rtsp://" from the source's "rtsp" form, "rtmp://"
// from its "rtmp" form); null for another scheme. *why tells what is missing.
MediaClient::Ptr createPusher(const std::string &url, const MediaSource::Ptr &source,
                              const toolkit::EventPoller::Ptr &poller, std::string *why);

}  // namespace mediakit
