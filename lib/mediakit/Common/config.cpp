/*
 * Defines the setting keys and puts a default for each into the toolkit::mINI store. A constant at
 * the end of the file triggers the registration during static initialisation; other code may call
 * registerDefaultConfig again, as Recorder.cpp does before it first reads a setting.
 */
#include "mediakit/Common/config.h"

#include "toolkit/Util/mini.h"

#include <mutex>

namespace mediakit {

// The strings from here on must stay above kDefaultsRegistered: dynamic initialisation within one
// file runs from top to bottom, and registerDefaultConfig reads the keys.
const std::string kDefaultVhost = "__defaultVhost__";

namespace General {
const std::string kEnableVhost = "general.enableVhost";
const std::string kStreamNoneReaderDelayMS = "general.streamNoneReaderDelayMS";
const std::string kMaxStreamWaitTimeMS = "general.maxStreamWaitMS";
const std::string kWaitTrackReadyMS = "general.wait_track_ready_ms";
const std::string kWaitAddTrackMS = "general.wait_add_track_ms";
const std::string kPublishTimeoutMS = "general.publishTimeoutMS";
} // namespace General

namespace RtpProxy {
const std::string kPortRange = "rtp_proxy.port_range";
const std::string kTimeoutSec = "rtp_proxy.timeoutSec";
const std::string kDumpDir = "rtp_proxy.dumpDir";
} // namespace RtpProxy

void registerDefaultConfig() {
    static std::once_flag once;
    // A thread that arrives while another is registering waits for it, so the defaults are in the
    // store whenever this function returns.
    std::call_once(once, [] {
        auto &ini = toolkit::mINI::Instance();
        ini.setDefault(General::kEnableVhost, "0");
        ini.setDefault(General::kStreamNoneReaderDelayMS, "20000");
        ini.setDefault(General::kMaxStreamWaitTimeMS, "15000");
        ini.setDefault(General::kWaitTrackReadyMS, "10000");
        ini.setDefault(General::kWaitAddTrackMS, "3000");
        ini.setDefault(General::kPublishTimeoutMS, "10000");
        ini.setDefault(RtpProxy::kPortRange, "30000-35000");
        ini.setDefault(RtpProxy::kTimeoutSec, "15");
        ini.setDefault(RtpProxy::kDumpDir, "");
        ini.setDefault("record.appName", "record");
        // Names without their section; the loop below adds it, so hls_save_path becomes
        // protocol.hls_save_path, the key Recorder::getRecordPath reads. A new protocol option
        // needs a row here to get a default.
        const char *protocol[][2] = {
            {"modify_stamp", "0"},  {"enable_audio", "1"},   {"add_mute_audio", "1"},  {"continue_push_ms", "15000"},
            {"enable_hls", "0"},    {"enable_ky", "0"},      {"enable_mp4", "0"},      {"enable_rtsp", "1"},
            {"enable_rtmp", "1"},   {"enable_ts", "1"},      {"enable_fmp4", "1"},     {"hls_demand", "0"},
            {"rtsp_demand", "0"},   {"rtmp_demand", "0"},    {"ts_demand", "0"},       {"fmp4_demand", "0"},
            {"mp4_as_player", "0"}, {"mp4_max_second", "3600"}, {"mp4_save_path", "./www"},
            {"hls_save_path", "./www"}, {"ky_save_path", "./www"},
        };
        for (auto &kv : protocol) {
            ini.setDefault(std::string("protocol.") + kv[0], kv[1]);
        }
    });
}

namespace {
// The defaults are in the store before main runs.
const bool kDefaultsRegistered = (registerDefaultConfig(), true);
} // namespace

} // namespace mediakit
