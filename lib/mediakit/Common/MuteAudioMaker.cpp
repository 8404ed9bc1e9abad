/*
 * Encodes one silent AAC frame with FFmpeg and replays it with rising stamps, so that an audio
 * track keeps pace with the incoming frames. The encoded result is shared by the whole process,
 * and each maker wraps it in its own track and ADTS packet. Without a usable encoder the track
 * stays null and input is ignored.
 */
#include "mediakit/Common/MuteAudioMaker.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace mediakit {

namespace {

// One encoded silent AAC frame (raw payload) and its config, made once with the FFmpeg encoder.
struct SilentAac {
    std::string config;
    std::string payload;
};

SilentAac makeSilentAac(int sample_rate) {
    SilentAac out;
    auto codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        return out;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    ctx->sample_rate = sample_rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->bit_rate = 16000;
    if (avcodec_open2(ctx, codec, nullptr) == 0 && ctx->extradata_size >= 2) {
        out.config.assign(reinterpret_cast<char *>(ctx->extradata), 2);
        frame->nb_samples = ctx->frame_size;
        frame->format = ctx->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        frame->sample_rate = sample_rate;
        if (av_frame_get_buffer(frame, 0) == 0) {
            // a few frames so the encoder is past its start-up delay
            for (int i = 0; i < 4 && out.payload.empty(); ++i) {
                av_samples_set_silence(frame->data, 0, frame->nb_samples, 1, AV_SAMPLE_FMT_FLTP);
                frame->pts = int64_t(i) * frame->nb_samples;
                if (avcodec_send_frame(ctx, frame) < 0) {
                    break;
                }
                while (avcodec_receive_packet(ctx, pkt) == 0) {
                    if (i >= 2 && out.payload.empty()) {
                        out.payload.assign(reinterpret_cast<char *>(pkt->data), size_t(pkt->size));
                    }
                    av_packet_unref(pkt);
                }
            }
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    // Config and payload are either both filled or both empty, so callers need to test only the
    // payload.
    if (out.payload.empty()) {
        out.config.clear();
    }
    return out;
}

const SilentAac &silentAac() {
    // Encoded on first use; a failure is kept too and not retried. The rate must equal
    // _sample_rate, which turns samples into time.
    static SilentAac aac = makeSilentAac(8000);
    return aac;
}

} // namespace

MuteAudioMaker::MuteAudioMaker() {
    auto &aac = silentAac();
    if (aac.payload.empty()) {
        return;
    }
    _track = std::make_shared<AACTrack>(aac.config);
    _adts_frame = makeAdtsHeader(aac.config, aac.payload.size()) + aac.payload;
}

void MuteAudioMaker::inputFrame(const Frame::Ptr &frame) {
    if (!_track) {
        return;
    }
    if (!_started) {
        _started = true;
        _base_dts = frame->dts();
    }
    while (true) {
        // Computed from the running total, so rounding does not add up. At 8000 Hz a frame of 1024
        // samples lasts 128 ms: for input 300 ms after the base, frames go out at 0, 128 and 256,
        // and 384 waits.
        uint64_t dts = _base_dts + _samples * 1000 / uint64_t(_sample_rate);
        if (dts > frame->dts()) {
            break;
        }
        auto out = FrameImp::create(CodecAAC, _adts_frame, dts, dts, 7);
        out->_key = true;
        _track->inputFrame(out);
        _samples += 1024;
    }
}

} // namespace mediakit
