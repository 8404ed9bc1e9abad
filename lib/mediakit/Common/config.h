#pragma once
// Event names and setting keys of the media kit. The defaults of every key are put into the
// configuration store (toolkit::mINI) at start-up, without replacing values already there.

#include "toolkit/Util/NoticeCenter.h"

#include <cstdint>
#include <functional>
#include <string>

namespace toolkit {
class SockInfo;
class SockException;
} // namespace toolkit

namespace mediakit {

class MediaSource;
class MediaInfo;
class MultiMediaSourceMuxer;
class ProtocolOption;
class RecordInfo;
enum class MediaOriginType : uint8_t;

// (error text, option): an empty error admits the publisher with the option.
using PublishAuthInvoker = std::function<void(const std::string &err, const ProtocolOption &option)>;

// Events (toolkit::NoticeCenter), with the argument types their listeners take.
// A source registered (true) or unregistered (false).
inline constexpr toolkit::Event<bool, MediaSource &> kBroadcastMediaChanged{"kBroadcastMediaChanged"};
// A stream is to be published; the listener answers the invoker.
inline constexpr toolkit::Event<const MediaOriginType &, const MediaInfo &, const PublishAuthInvoker &, toolkit::SockInfo &>
    kBroadcastMediaPublish{"kBroadcastMediaPublish"};
// A player asked for a stream that is not there; close_player gives up on it at once.
inline constexpr toolkit::Event<const MediaInfo &, toolkit::SockInfo &, const std::function<void()> &>
    kBroadcastNotFoundStream{"kBroadcastNotFoundStream"};
// A source had no reader for general.streamNoneReaderDelayMS.
inline constexpr toolkit::Event<MediaSource &> kBroadcastStreamNoneReader{"kBroadcastStreamNoneReader"};
// A sending of the stream stopped by itself (ssrc, reason).
inline constexpr toolkit::Event<MultiMediaSourceMuxer &, const std::string &, const toolkit::SockException &>
    kBroadcastSendRtpStopped{"kBroadcastSendRtpStopped"};
// An archive segment was finished (with hls.broadcastRecordTs).
inline constexpr toolkit::Event<const RecordInfo &> kBroadcastRecordTs{"kBroadcastRecordTs"};
// An MP4 file was finished and got its final name (record writer thread).
inline constexpr toolkit::Event<const RecordInfo &> kBroadcastRecordMP4{"kBroadcastRecordMP4"};
// An RTP server had no data for rtp_proxy.timeoutSec (local port, stream id, TCP mode, re-use port, SSRC).
inline constexpr toolkit::Event<uint16_t, const std::string &, int, bool, uint32_t> KBroadcastRtpServerTimeout{
    "KBroadcastRtpServerTimeout"};

namespace General {
extern const std::string kEnableVhost;            // "general.enableVhost", 0
extern const std::string kStreamNoneReaderDelayMS; // "general.streamNoneReaderDelayMS", 20000
extern const std::string kMaxStreamWaitTimeMS;    // "general.maxStreamWaitMS", 15000
extern const std::string kWaitTrackReadyMS;       // "general.wait_track_ready_ms", 10000
extern const std::string kWaitAddTrackMS;         // "general.wait_add_track_ms", 3000
extern const std::string kPublishTimeoutMS;       // "general.publishTimeoutMS", 10000: publish admission wait
} // namespace General

namespace RtpProxy {
extern const std::string kPortRange;  // "rtp_proxy.port_range", "30000-35000"
extern const std::string kTimeoutSec; // "rtp_proxy.timeoutSec", 15
extern const std::string kDumpDir;    // unused by the kit itself
} // namespace RtpProxy

extern const std::string kDefaultVhost; // "__defaultVhost__"

// Puts the kit's defaults into the configuration store where keys are absent. Runs once at start-up
// by itself; calling it again is harmless.
void registerDefaultConfig();

} // namespace mediakit
