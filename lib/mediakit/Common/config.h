#pragma once
// Event names and setting keys of the media kit. The defaults of every key are put into the
// configuration store (toolkit::mINI) at start-up, without replacing values already there.

#include <string>

namespace mediakit {

// Events (toolkit::NoticeCenter). Listener argument types must match exactly (references aside).
// (bool regist, MediaSource &sender): a source registered or unregistered.
extern const std::string kBroadcastMediaChanged;
// (const MediaOriginType &type, const MediaInfo &info, const PublishAuthInvoker &invoker, toolkit::SockInfo &sender)
extern const std::string kBroadcastMediaPublish;
// (const MediaInfo &info, toolkit::SockInfo &sender, const std::function<void()> &close_player)
extern const std::string kBroadcastNotFoundStream;
// (MediaSource &sender): a source had no reader for general.streamNoneReaderDelayMS.
extern const std::string kBroadcastStreamNoneReader;
// (MultiMediaSourceMuxer &sender, const std::string &ssrc, const toolkit::SockException &ex)
extern const std::string kBroadcastSendRtpStopped;
// (const RecordInfo &info): an archive segment was finished (with hls.broadcastRecordTs).
extern const std::string kBroadcastRecordTs;
// (uint16_t local_port, const std::string &stream_id, int tcp_mode, bool re_use_port, uint32_t ssrc)
extern const std::string KBroadcastRtpServerTimeout;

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
