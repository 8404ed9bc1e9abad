#pragma once
// JSON shapes of the HTTP API that other routes and the hooks reuse.

#include <json/value.h>

#include <functional>

#include "media/WebApi/StyledJson.h"
#include "mediakit/Common/MediaSource.h"
#include "toolkit/Network/Socket.h"

// A media source: names, figures, origin, recording state and tracks. Track loss figures only when
// called on the source's owner poller.
Json::Value mediaSourceToJson(mediakit::MediaSource& source);
// The same as text, written by writer in place of a value: what the text of mediaSourceToJson's
// value would be, without building it. The thread keeps the text and reuses it for the same source
// while only its moving figures (seconds alive, speed, readers, frames, loss) change. Its seconds
// alive and speed are those at now_ms (a reading of toolkit::getCurrentMillisecond), so that a
// listing reads the clock once.
void writeMediaSource(StyledJsonWriter& writer, mediakit::MediaSource& source,
                      uint64_t now_ms = toolkit::getCurrentMillisecond());
// Writes peer_ip, peer_port, local_ip, local_port and identifier into val (other members stay).
void sockInfoToJson(Json::Value& val, toolkit::SockInfo& info);
// The live-object counts of the engine's classes, handed to cb at once.
void collectObjectStatistics(const std::function<void(const Json::Value& data)>& cb);
