#pragma once
// Events raised by the protocol servers and the settings they read. Defaults go into the
// configuration store at start-up without replacing values already there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace toolkit {
class Session;
class SockInfo;
} // namespace toolkit

namespace mediakit {

// (const Parser &request, const HttpResponseInvokerImp &invoker, bool &consumed, toolkit::SockInfo &sender)
extern const std::string kBroadcastHttpRequest;
// (const MediaInfo &info, const std::function<void(const std::string &err)> &invoker, toolkit::SockInfo &sender):
// a player asks for a stream; an empty error text admits it. Without listeners every player is admitted.
extern const std::string kBroadcastMediaPlayed;
// (const MediaInfo &info, const uint64_t &total_bytes, const uint64_t &duration_sec, const bool &is_player,
//  toolkit::SockInfo &sender): a play or publish connection ended having moved general.flowThreshold KB or more.
extern const std::string kBroadcastFlowReport;
// (const MediaInfo &info, const std::function<void(const std::string &realm)> &invoker, toolkit::SockInfo &sender):
// an RTSP player asks for a stream; an empty realm plays without authentication. Without listeners
// no RTSP player authenticates.
extern const std::string kBroadcastOnGetRtspRealm;
// (const MediaInfo &info, const std::string &realm, const std::string &user_name, const bool &must_no_encrypt,
//  const std::function<void(bool encrypted, const std::string &passwd)> &invoker, toolkit::SockInfo &sender):
// the password of user_name under realm, in the clear or as MD5(user:realm:password) (encrypted);
// must_no_encrypt asks for the clear text (the client sent Basic credentials).
extern const std::string kBroadcastOnRtspAuth;
// (const Parser &request, const std::string &path, const bool &is_dir,
//  const std::function<void(const std::string &err, const std::string &cookie_path, int life_second)> &invoker,
//  toolkit::SockInfo &sender): an HTTP client asks for a file or directory; an empty error grants
// it, and the grant stands for life_second seconds for every path below cookie_path (the asked
// path when empty) on that connection. Without listeners every file is served.
extern const std::string kBroadcastHttpAccess;
// (const std::string &user_name, const std::string &passwd, const std::function<void(const std::string &err)> &invoker,
//  toolkit::SockInfo &sender): a shell client logs in. The kit runs no shell server, so nothing raises it.
extern const std::string kBroadcastShellLogin;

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

class MediaInfo;
class ProtocolOption;
enum class MediaOriginType : uint8_t;
// Raises kBroadcastMediaPlayed; cb runs once on the session's poller with the error text (empty:
// admitted). Without listeners the player is admitted at once; a listener that has not answered
// after general.playTimeoutMS refuses it.
void checkPlayAuth(const MediaInfo &info, const std::shared_ptr<toolkit::Session> &session,
                   std::function<void(const std::string &err)> cb);
// Raises kBroadcastMediaPublish; cb runs once on the session's poller with the error text (empty:
// admitted) and the options to publish with. Without listeners the publisher is admitted at once;
// a listener that has not answered after general.publishTimeoutMS refuses it.
void checkPublishAuth(MediaOriginType type, const MediaInfo &info, const std::shared_ptr<toolkit::Session> &session,
                      std::function<void(const std::string &err, const ProtocolOption &option)> cb);
// Raises kBroadcastFlowReport when bytes reach general.flowThreshold KB.
// Keeps obj alive a moment longer on a poller, so that readers of a stream that just ended still
// collect what was written last before its fan-out goes away.
void releaseAfterDrain(std::shared_ptr<void> obj);
void reportFlow(const MediaInfo &info, uint64_t bytes, uint64_t seconds, bool is_player, toolkit::SockInfo &sender);

} // namespace mediakit
