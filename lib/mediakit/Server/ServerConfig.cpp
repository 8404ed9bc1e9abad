/*
 * Defines the setting keys, stores their defaults and raises the play and traffic events for the
 * protocol servers. The play check and the flow report read their limits from the configuration
 * store on each call, so a changed value applies from the next call on. Listeners answer a play
 * check through an invoker tied to the session, while a flow report expects no answer.
 */
#include "mediakit/Server/ServerConfig.h"

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "mediakit/Server/SessionInvoker.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

#include <atomic>

#include <mutex>

namespace mediakit {


namespace General {
// The keys must stay above kDefaultsRegistered at the end: globals of one source file are
// initialised in order of definition, and the registration there already uses these strings.
const std::string kFlowThreshold = "general.flowThreshold";
const std::string kPlayTimeoutMS = "general.playTimeoutMS";
} // namespace General

namespace Http {
const std::string kRootPath = "http.rootPath";
const std::string kDirMenu = "http.dirMenu";
const std::string kCharSet = "http.charSet";
const std::string kKeepAliveSecond = "http.keepAliveSecond";
const std::string kMaxReqSize = "http.maxReqSize";
const std::string kForwardedIpHeader = "http.forwarded_ip_header";
} // namespace Http

namespace Rtsp {
const std::string kKeepAliveSecond = "rtsp.keepAliveSecond";
const std::string kAuthBasic = "rtsp.authBasic";
} // namespace Rtsp

namespace Rtmp {
const std::string kKeepAliveSecond = "rtmp.keepAliveSecond";
} // namespace Rtmp

namespace Hls {
const std::string kSegmentDuration = "hls.segDur";
const std::string kSegmentNum = "hls.segNum";
const std::string kSegmentRetain = "hls.segRetain";
const std::string kDeleteDelaySec = "hls.deleteDelaySec";
const std::string kFileBufSize = "hls.fileBufSize";
const std::string kBroadcastRecordTs = "hls.broadcastRecordTs";
} // namespace Hls

void registerServerDefaultConfig() {
    // The start-up initialiser calls this function and other code may too; the flag makes later
    // calls do nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        auto &ini = toolkit::mINI::Instance();
        ini.setDefault(General::kFlowThreshold, "1024");
        ini.setDefault(General::kPlayTimeoutMS, "10000");
        ini.setDefault(Http::kRootPath, "./www");
        ini.setDefault(Http::kDirMenu, "0");
        ini.setDefault(Http::kCharSet, "utf-8");
        ini.setDefault(Http::kKeepAliveSecond, "15");
        ini.setDefault(Http::kMaxReqSize, "40960");
        ini.setDefault(Http::kForwardedIpHeader, "");
        ini.setDefault(Rtsp::kKeepAliveSecond, "15");
        ini.setDefault(Rtsp::kAuthBasic, "0");
        ini.setDefault(Rtmp::kKeepAliveSecond, "15");
        ini.setDefault(Hls::kSegmentDuration, "2");
        ini.setDefault(Hls::kSegmentNum, "3");
        ini.setDefault(Hls::kSegmentRetain, "5");
        ini.setDefault(Hls::kDeleteDelaySec, "10");
        ini.setDefault(Hls::kFileBufSize, "65536");
        ini.setDefault(Hls::kBroadcastRecordTs, "0");
    });
}

void checkPlayAuth(const MediaInfo &info, const std::shared_ptr<toolkit::Session> &session,
                   std::function<void(const std::string &err)> cb) {
    auto timeout = toolkit::mINI::Instance().get(General::kPlayTimeoutMS).as<uint64_t>();
    // The tuple is what cb receives when no answer comes in time. Its text is not empty, so a
    // timeout counts as a refusal.
    auto invoker = makeSessionInvoker<std::string>(session, timeout, std::move(cb),
                                                   std::make_tuple(std::string("play admission timed out")));
    if (!toolkit::NoticeCenter::Instance().emitEvent(kBroadcastMediaPlayed, info, invoker,
                                                     static_cast<toolkit::SockInfo &>(*session))) {
        // A false from emitEvent is taken as nobody listening. Answering through the invoker
        // instead of calling cb directly keeps this case on the same path as a listener's answer.
        invoker("");
    }
}

void releaseAfterDrain(std::shared_ptr<void> obj) {
    constexpr uint64_t kDrainMs = 300;
    // The lambda does no work; its captured pointer is what keeps obj alive for about 300 ms.
    // Returning 0 asks for no repeat, so the reference is then dropped, and obj may be destroyed
    // on the poller's thread.
    toolkit::EventPollerPool::Instance().getPoller()->doDelayTask(kDrainMs, [obj]() -> uint64_t { return 0; });
}

void reportFlow(const MediaInfo &info, uint64_t bytes, uint64_t seconds, bool is_player, toolkit::SockInfo &sender) {
    auto threshold = toolkit::mINI::Instance().get(General::kFlowThreshold).as<uint64_t>();
    // The threshold is in KB: at 1024, a connection that moved 1048575 bytes is not reported and
    // one with 1048576 is. A threshold of 0 reports even connections that moved nothing.
    if (bytes < threshold * 1024) return;
    toolkit::NoticeCenter::Instance().emitEvent(kBroadcastFlowReport, info, bytes, seconds, is_player, sender);
}

namespace {
// The defaults are in the store before main runs.
const bool kDefaultsRegistered = (registerServerDefaultConfig(), true);
} // namespace

} // namespace mediakit
