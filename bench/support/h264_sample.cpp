/*
 * Encodes a generated test pattern into path by running ffmpeg as a child process, then demuxes
 * that file with libavformat so that each returned string holds the bytes of one packet.
 */
#include "bench/support/h264_sample.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavformat/avformat.h>
}

namespace bench_support {

std::vector<std::string> h264_sample(const std::string& path, int kbps) {
    std::vector<std::string> frames;
    const std::string rate = std::to_string(kbps) + "k";
    // The buffer holds half a second of the rate, which evens out frame sizes: 4000 kbps gives
    // 4000k and 2000k.
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 -c:v libx264 -b:v " +
        rate + " -maxrate " + rate + " -bufsize " + std::to_string(kbps / 2) + "k -g 25 -bf 0 -f h264 " + path;
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cannot make the sample with ffmpeg\n");
        return frames;
    }
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return frames;
    AVPacket* pkt = av_packet_alloc();
    // The packet's bytes are released by the unref, so they are copied first.
    while (av_read_frame(ctx, pkt) >= 0) {
        frames.emplace_back(reinterpret_cast<char*>(pkt->data), size_t(pkt->size));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return frames;
}

}  // namespace bench_support
