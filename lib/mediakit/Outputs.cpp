#include "mediakit/Outputs.h"

#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Fmp4/Fmp4MediaSourceMuxer.h"
#include "mediakit/Hls/HlsRecorder.h"
#include "mediakit/Rtmp/RtmpMediaSourceMuxer.h"
#include "mediakit/Rtp/RtpSender.h"
#include "mediakit/Rtsp/RtspMediaSourceMuxer.h"
#include "mediakit/Ts/TsMediaSourceMuxer.h"

#include <mutex>

namespace mediakit {

void installOutputs() {
    static std::once_flag once;
    std::call_once(once, [] {
        MultiMediaSourceMuxer::registerOutput("rtmp", [](const MediaTuple &tuple, const ProtocolOption &option, float) {
            return std::make_shared<RtmpMediaSourceMuxer>(tuple, option);
        });
        MultiMediaSourceMuxer::registerOutput("rtsp", [](const MediaTuple &tuple, const ProtocolOption &option, float) {
            return std::make_shared<RtspMediaSourceMuxer>(tuple, option);
        });
        MultiMediaSourceMuxer::registerOutput("ts", [](const MediaTuple &tuple, const ProtocolOption &option, float) {
            return std::make_shared<TsMediaSourceMuxer>(tuple, option);
        });
        MultiMediaSourceMuxer::registerOutput("fmp4", [](const MediaTuple &tuple, const ProtocolOption &option, float) {
            return std::make_shared<Fmp4MediaSourceMuxer>(tuple, option);
        });
        MultiMediaSourceMuxer::registerSender(
            [](const toolkit::EventPoller::Ptr &poller) { return std::make_shared<RtpSender>(poller); });
        Recorder::registerFactory(Recorder::type_hls, [](const MediaTuple &tuple, const ProtocolOption &option) {
            return std::make_shared<HlsRecorder>(Recorder::getRecordPath(Recorder::type_hls, tuple, option.hls_save_path),
                                                 option);
        });
    });
}

} // namespace mediakit
