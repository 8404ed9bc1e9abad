#pragma once
// Events raised by the protocol servers and the settings they read. Defaults go into the
// configuration store at start-up without replacing values already there.
#include "toolkit/Util/NoticeCenter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace toolkit {
class Session;
class SockInfo;
} // namespace toolkit

namespace mediakit {

class MediaInfo;
class Parser;
class HttpResponseInvokerImp;

// Events, with the argument types their listeners take.
// An HTTP request (request, invoker, consumed, sender): a listener that answers through the invoker
// sets consumed; a request nobody consumed is served by the HTTP server.
inline constexpr toolkit::Event<const Parser &, const HttpResponseInvokerImp &, bool &, toolkit::SockInfo &>
    kBroadcastHttpRequest{"kBroadcastHttpRequest"};
// A player asks for a stream (info, invoker, sender); an empty error text admits it. Without
// listeners every player is admitted.
inline constexpr toolkit::Event<const MediaInfo &, const std::function<void(const std::string &err)> &,
                                toolkit::SockInfo &>
    kBroadcastMediaPlayed{"kBroadcastMediaPlayed"};
// A play or publish connection ended having moved general.flowThreshold KB or more (info, total
// bytes, duration in seconds, is player, sender).
inline constexpr toolkit::Event<const MediaInfo &, const uint64_t &, const uint64_t &, const bool &, toolkit::SockInfo &>
    kBroadcastFlowReport{"kBroadcastFlowReport"};
// An RTSP player asks for a stream (info, invoker, sender); an empty realm plays without
// authentication. Without listeners no RTSP player authenticates.
inline constexpr toolkit::Event<const MediaInfo &, const std::function<void(const std::string &realm)> &,
                                toolkit::SockInfo &>
    kBroadcastOnGetRtspRealm{"kBroadcastOnGetRtspRealm"};
// The password of a user under a realm (info, realm, user name, must_no_encrypt, invoker, sender),
// in the clear or as MD5(user:realm:password) (encrypted); must_no_encrypt asks for the clear text
// (the client sent Basic credentials).
inline constexpr toolkit::Event<const MediaInfo &, const std::string &, const std::string &, const bool &,
                                const std::function<void(bool encrypted, const std::string &passwd)> &,
                                toolkit::SockInfo &>
    kBroadcastOnRtspAuth{"kBroadcastOnRtspAuth"};
// An HTTP client asks for a file or directory (request, path, is_dir, invoker, sender); an empty
// error grants it, and the grant stands for life_second seconds for every path below cookie_path
// (the asked path when empty) on that connection. Without listeners every file is served.
inline constexpr toolkit::Event<
    const Parser &, const std::string &, const bool &,
    const std::function<void(const std::string &err, const std::string &cookie_path, int life_second)> &,
    toolkit::SockInfo &>
    kBroadcastHttpAccess{"kBroadcastHttpAccess"};
// A shell client logs in (user name, password, invoker, sender). The kit runs no shell server, so
// nothing raises it.
inline constexpr toolkit::Event<const std::string &, const std::string &,
                                const std::function<void(const std::string &err)> &, toolkit::SockInfo &>
    kBroadcastShellLogin{"kBroadcastShellLogin"};

namespace General {
extern const std::string kFlowThreshold; // "general.flowThreshold", 1024 (KB)
extern const std::string kPlayTimeoutMS;  // "general.playTimeoutMS", 10000: wait for a play check's answer
} // namespace General

namespace Http {
extern const std::string kRootPath;          // "http.rootPath", "./www"
extern const std::string kDirMenu;           // "http.dirMenu", 0: directory listing off
extern const std::string kCharSet;           // "http.charSet", "utf-8"
extern const std::string kKeepAliveSecond;   // "http.keepAliveSecond", 15
extern const std::string kMaxReqSize;        // "http.maxReqSize", 40960: largest request head and body
extern const std::string kForwardedIpHeader; // "http.forwarded_ip_header", ""
} // namespace Http

namespace Rtsp {
extern const std::string kKeepAliveSecond; // "rtsp.keepAliveSecond", 15
extern const std::string kAuthBasic;       // "rtsp.authBasic", 0: challenge with Basic instead of Digest
} // namespace Rtsp

namespace Rtmp {
extern const std::string kKeepAliveSecond; // "rtmp.keepAliveSecond", 15
} // namespace Rtmp

namespace Hls {
extern const std::string kSegmentDuration; // "hls.segDur", 2 (seconds)
extern const std::string kSegmentNum;      // "hls.segNum", 3: segments listed in the playlist
extern const std::string kSegmentRetain;   // "hls.segRetain", 5: segments kept on disk beyond the playlist
extern const std::string kDeleteDelaySec;  // "hls.deleteDelaySec", 10: files removed this long after the stream ends
extern const std::string kFileBufSize;      // "hls.fileBufSize", 65536: write buffer of a segment file
extern const std::string kBroadcastRecordTs; // "hls.broadcastRecordTs", 0: announce each finished archive segment
} // namespace Hls

void registerServerDefaultConfig();

// Raises kBroadcastMediaPlayed; cb runs once on the session's poller with the error text (empty:
// admitted). Without listeners the player is admitted at once; a listener that has not answered
// after general.playTimeoutMS refuses it.
void checkPlayAuth(const MediaInfo &info, const std::shared_ptr<toolkit::Session> &session,
                   std::function<void(const std::string &err)> cb);
// Keeps obj alive a moment longer on a poller, so that readers of a stream that just ended still
// collect what was written last before its fan-out goes away.
void releaseAfterDrain(std::shared_ptr<void> obj);
// Raises kBroadcastFlowReport when bytes reach general.flowThreshold KB.
void reportFlow(const MediaInfo &info, uint64_t bytes, uint64_t seconds, bool is_player, toolkit::SockInfo &sender);

} // namespace mediakit
