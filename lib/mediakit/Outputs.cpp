/*
 * Hands the muxer and recorder registries the factories for the outputs, the sender and the
 * recorders. The four ring outputs differ only in name and format class, so one template registers
 * them all. Installing builds no output itself; each factory does so when it is called.
 */
#include "mediakit/Outputs.h"

#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/RingOutput.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Fmp4/Fmp4Format.h"
#include "mediakit/Hls/HlsRecorder.h"
#include "mediakit/Record/KyRecorder.h"
#include "mediakit/Record/MP4Recorder.h"
#include "mediakit/Rtp/RtpSender.h"
#include "mediakit/Rtsp/RtspFormat.h"
#include "mediakit/Ts/TsFormat.h"

namespace mediakit {

namespace {
// A protocol's output: its format's packets fanned out through the protocol's source.
template <typename Format>
void registerRingOutput(const char *protocol) {
    // The lambda keeps the bare protocol pointer, not a copy of the text, so the string must live
    // as long as the registration; the literals passed by installOutputs do.
    MultiMediaSourceMuxer::registerOutput(protocol,
                                          [protocol](const MediaTuple &tuple, const ProtocolOption &option, float) {
                                              // Each call makes its own Format, so whatever state
                                              // a format keeps while packing is not shared between
                                              // streams.
                                              return std::make_shared<RingOutput<typename Format::Packet>>(
                                                  protocol, tuple, option, std::make_unique<Format>());
                                          });
}
}  // namespace

void installOutputs() {
    registerRingOutput<FlvFormat>("rtmp");
    registerRingOutput<RtspFormat>("rtsp");
    registerRingOutput<TsFormat>("ts");
    registerRingOutput<Fmp4Format>("fmp4");
    MultiMediaSourceMuxer::registerSender(
        [](const toolkit::EventPoller::Ptr &poller) { return std::make_shared<RtpSender>(poller); });
    Recorder::registerFactory(Recorder::type_hls, [](const MediaTuple &tuple, const ProtocolOption &option) {
        return std::make_shared<HlsRecorder>(Recorder::getRecordPath(Recorder::type_hls, tuple, option.hls_save_path),
                                             option);
    });
    Recorder::registerFactory(Recorder::type_ky, KyRecorder::create);
    Recorder::registerFactory(Recorder::type_mp4, MP4Recorder::create);
}

}  // namespace mediakit
