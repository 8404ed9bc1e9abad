/*
 * Picks the client class from the URL's scheme and, for HTTP, from the path's extension. The
 * clients come back unstarted, and the caller sets the sink, options and callbacks before start.
 * For RTSP and RTMP the same class plays and pushes; createPusher makes the difference by giving
 * it a publish source.
 */
#include "mediakit/Player/MediaClients.h"

#include "mediakit/Http/FlvClient.h"
#include "mediakit/Player/HlsPlayer.h"
#include "mediakit/Rtmp/RtmpClient.h"
#include "mediakit/Rtsp/RtspClient.h"

#include <strings.h>

namespace mediakit {

namespace {
bool hasScheme(const std::string &url, const char *scheme) {
    return strncasecmp(url.c_str(), scheme, strlen(scheme)) == 0;
}
}  // namespace

MediaClient::Ptr createPlayer(const std::string &url, const toolkit::EventPoller::Ptr &poller) {
    if (hasScheme(url, "rtsp://")) return std::make_shared<RtspClient>(poller);
    if (hasScheme(url, "rtmp://")) return std::make_shared<RtmpClient>(poller);
    if (hasScheme(url, "http://")) {
        // The query is cut off before the extension is tested, so /a.m3u8?k=1 is HLS while
        // /a.flv?n=b.m3u8 is FLV.
        auto path = url.substr(0, url.find('?'));
        if (path.size() > 5 && strcasecmp(path.c_str() + path.size() - 5, ".m3u8") == 0) {
            return std::make_shared<HlsPlayer>(poller);
        }
        return std::make_shared<FlvClient>(poller);
    }
    return nullptr;
}

// why is written without a null test, so callers must pass a valid pointer.
MediaClient::Ptr createPusher(const std::string &url, const MediaSource::Ptr &source,
                              const toolkit::EventPoller::Ptr &poller, std::string *why) {
    if (hasScheme(url, "rtsp://")) {
        // Looks up the sibling source with the same vhost, app and id under the "rtsp" name. The
        // result is null both when there is none and when its ring carries another packet type.
        auto src = std::dynamic_pointer_cast<RingSource<RtspFrame::Ptr>>(
            MediaSource::find("rtsp", source->getVhost(), source->getApp(), source->getId()));
        if (!src) {
            *why = "the source has no rtsp form";
            return nullptr;
        }
        auto client = std::make_shared<RtspClient>(poller);
        client->setPublishSource(src);
        return client;
    }
    if (hasScheme(url, "rtmp://")) {
        auto src = std::dynamic_pointer_cast<RingSource<FlvPacket::Ptr>>(
            MediaSource::find("rtmp", source->getVhost(), source->getApp(), source->getId()));
        if (!src) {
            *why = "the source has no rtmp form";
            return nullptr;
        }
        auto client = std::make_shared<RtmpClient>(poller);
        client->setPublishSource(src);
        return client;
    }
    *why = "unsupported push url";
    return nullptr;
}

}  // namespace mediakit
