/*
 * Encodes a synthetic moving picture to H.264 and interleaves it with a 440 Hz A-law tone, on
 * demand and with stamps counted from zero. next() hands out queued frames; when the queue is
 * empty it draws and encodes pictures until drain() has turned an encoder packet into frames.
 * After the last picture the encoder is flushed once, and null follows when nothing is left.
 * Encoder and queue are used without a lock, so an object belongs to one thread at a time.
 */
#include "Generator.h"

#include <cmath>
#include <cstdio>
#include <deque>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

using namespace mediakit;

namespace gbdevice {

namespace {

// ITU-T G.711 A-law of a 16-bit sample.
uint8_t alaw(int16_t pcm) {
    int sign = (pcm >> 8) & 0x80;
    // Adding one before negating maps -1 to 0 and -32768 to 32767, so the magnitude fits 15 bits.
    int v = sign ? -(int(pcm) + 1) : pcm;
    if (v > 32635) {
        v = 32635;
    }
    // The exponent is the position of the highest set bit, counted down from 7 at 0x4000. For v =
    // 1000 the first hit is 512, which gives exponent 2, and the mantissa is (1000 >> 5) & 15 =
    // 15.
    int exponent = 7;
    for (int mask = 0x4000; !(v & mask) && exponent > 0; mask >>= 1) {
        --exponent;
    }
    int mantissa = (v >> (exponent ? exponent + 3 : 4)) & 0x0f;
    return uint8_t(((exponent << 4) | mantissa | sign) ^ 0xd5) ^ 0x80;
}

} // namespace

struct Generator::Imp {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    int fps = 25;
    int64_t total = 0;
    int64_t made = 0;
    uint64_t audio_ms = 0;
    bool flushed = false;
    std::deque<Frame::Ptr> ready;

    ~Imp() {
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }

    void drain() {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            // Encoder stamps count pictures, as the time base is 1/fps: at 25 fps picture 3
            // becomes 120 ms.
            auto dts = uint64_t(pkt->dts * 1000 / fps), pts = uint64_t(pkt->pts * 1000 / fps);
            // a tone frame every 40 ms up to the picture's stamp
            while (audio_ms <= dts) {
                // 320 samples at 8000 Hz last 40 ms, the step of audio_ms. The sine's phase comes
                // from the absolute time, so the tone runs on without a jump between frames.
                std::string samples(320, '\0');
                for (size_t i = 0; i < samples.size(); ++i) {
                    double t = double(audio_ms) / 1000.0 + double(i) / 8000.0;
                    samples[i] = char(alaw(int16_t(8000 * std::sin(2 * M_PI * 440 * t))));
                }
                auto a = FrameImp::create(CodecG711A, std::move(samples), audio_ms, audio_ms, 0);
                ready.push_back(a);
                audio_ms += 40;
            }
            auto v = FrameImp::create(CodecH264, std::string(reinterpret_cast<char *>(pkt->data), size_t(pkt->size)), dts,
                                      pts, 4);
            v->_key = pkt->flags & AV_PKT_FLAG_KEY;
            ready.push_back(v);
            av_packet_unref(pkt);
        }
    }
};

Generator::Generator(const std::string &spec, int bitrate_kbps) : _imp(std::make_unique<Imp>()) {
    int w = 0, h = 0, fps = 0, seconds = 0;
    if (sscanf(spec.c_str(), "%dx%d@%d:%d", &w, &h, &fps, &seconds) != 4 || w < 16 || h < 16 || fps < 1 || seconds < 1 ||
        w > 4096 || h > 4096 || fps > 120) {
        throw std::runtime_error("bad --generate spec, want WIDTHxHEIGHT@FPS:SECONDS");
    }
    auto codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    }
    if (!codec) {
        throw std::runtime_error("no H.264 encoder");
    }
    auto &c = _imp->ctx;
    c = avcodec_alloc_context3(codec);
    // YUV420P halves both chroma dimensions, so odd sizes are rounded down: 641 becomes 640.
    c->width = w & ~1;
    c->height = h & ~1;
    c->time_base = AVRational{1, fps};
    c->framerate = AVRational{fps, 1};
    c->gop_size = fps;
    // Without B-frames packets leave in display order, which keeps the queue in stamp order.
    c->max_b_frames = 0;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->bit_rate = int64_t(bitrate_kbps) * 1000;
    // The results are ignored, so an encoder that lacks these options still opens.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        throw std::runtime_error("can not open the H.264 encoder");
    }
    _imp->fps = fps;
    _imp->total = int64_t(fps) * seconds;
    _imp->frame = av_frame_alloc();
    _imp->frame->format = c->pix_fmt;
    _imp->frame->width = c->width;
    _imp->frame->height = c->height;
    av_frame_get_buffer(_imp->frame, 0);
    _imp->pkt = av_packet_alloc();
}

Generator::~Generator() = default;

Frame::Ptr Generator::next() {
    auto &m = *_imp;
    while (m.ready.empty()) {
        if (m.made >= m.total) {
            if (m.flushed) {
                return nullptr;
            }
            // Set before draining, so that the loop comes back to the null return instead of
            // flushing again.
            m.flushed = true;
            avcodec_send_frame(m.ctx, nullptr);
            m.drain();
            continue;
        }
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame its own copy before it is drawn over.
        av_frame_make_writable(m.frame);
        // a moving diagonal pattern with noise-like detail so the encoder has work to do
        for (int y = 0; y < m.frame->height; ++y) {
            auto row = m.frame->data[0] + y * m.frame->linesize[0];
            for (int x = 0; x < m.frame->width; ++x) {
                row[x] = uint8_t((x + y + m.made * 3) ^ ((x * y + int(m.made)) & 0x1f));
            }
        }
        for (int p = 1; p < 3; ++p) {
            for (int y = 0; y < m.frame->height / 2; ++y) {
                auto row = m.frame->data[p] + y * m.frame->linesize[p];
                for (int x = 0; x < m.frame->width / 2; ++x) {
                    row[x] = uint8_t(128 + ((x - y + m.made * p) & 0x3f));
                }
            }
        }
        m.frame->pts = m.made++;
        if (avcodec_send_frame(m.ctx, m.frame) < 0) {
            return nullptr;
        }
        m.drain();
    }
    auto f = m.ready.front();
    m.ready.pop_front();
    return f;
}

} // namespace gbdevice
