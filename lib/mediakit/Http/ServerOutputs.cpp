/*
 * Fills the registries that streams later take their outputs and recorders from: muxers under
 * "rtmp", "rtsp" and "fmp4", and factories for the HLS and KyRecorder kinds. The lambdas capture
 * nothing, so what they build depends only on the tuple and option passed in.
 */
#include "mediakit/Http/ServerOutputs.h"

#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Fmp4/Fmp4MediaSourceMuxer.h"
#include "mediakit/Hls/HlsRecorder.h"
#include "mediakit/Record/KyRecorder.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Rtmp/RtmpMediaSourceMuxer.h"
#include "mediakit/Rtsp/RtspMediaSourceMuxer.h"

namespace mediakit {

void installServerOutputs() {
    MultiMediaSourceMuxer::registerOutput("rtmp", [](const MediaTuple &tuple, const ProtocolOption &option, float) {
        return std::make_shared<RtmpMediaSourceMuxer>(tuple, option);
    });
    MultiMediaSourceMuxer::registerOutput("rtsp", [](const MediaTuple &tuple, const ProtocolOption &option, float) {
        return std::make_shared<RtspMediaSourceMuxer>(tuple, option);
    });
    MultiMediaSourceMuxer::registerOutput("fmp4", [](const MediaTuple &tuple, const ProtocolOption &option, float) {
        return std::make_shared<Fmp4MediaSourceMuxer>(tuple, option);
    });
    // The record path is worked out on each call from the tuple and that stream's own
    // hls_save_path, so streams with different options can record to different places.
    Recorder::registerFactory(Recorder::type_hls, [](const MediaTuple &tuple, const ProtocolOption &option) {
        return std::make_shared<HlsRecorder>(Recorder::getRecordPath(Recorder::type_hls, tuple, option.hls_save_path), option);
    });
    Recorder::registerFactory(Recorder::type_ky, KyRecorder::create);
}

} // namespace mediakit
