/*
 * Makes sample media with the ffmpeg command line, reads its packets back through libavformat as
 * the library's frames, and hashes decoded output so that tests can compare streams. Samples are
 * cached by their parameters in a per-process folder that lives until exit. The cache has no lock,
 * so samples must not be requested from several threads at once. Frames come out in one form
 * whatever the container: length-prefixed video is rewritten to Annex-B and regains its parameter
 * sets. Failures are reported to the running test, not through return values.
 */
#include "media_file.h"

#include "mediakit/Extension/CodecConfig.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

namespace mediakit::test {

// The check does not stop the test: after a failed command the caller still gets whatever was
// printed and carries on.
std::string run(const std::string &cmd) {
    std::string out;
    int rc = test_support::run_command(cmd, &out);
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

namespace {
// Folder of this process's samples, removed when the process ends.
struct SampleDir {
    // The process id keeps test programs that run side by side out of each other's folder.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("mkservers-" + std::to_string(getpid()));
    ~SampleDir() {
        // With an error code remove_all reports failure quietly; an exception leaving a destructor
        // would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
} // namespace

std::string sampleFile(const std::string &video, const std::string &audio, double seconds) {
    static SampleDir sample_dir;
    static std::map<std::string, std::string> made;
    // The key is also the file name: two seconds of "h264" and "aac" give "h264-aac-2.000000".
    // Unknown names are not refused: other video names mean H.264 and other audio names mean
    // mu-law.
    std::string key = video + "-" + audio + "-" + std::to_string(seconds);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    auto dir = sample_dir.path;
    std::filesystem::create_directories(dir);
    std::string path = (dir / (key + ".ts")).string();
    // Equal largest and smallest key frame distances, and scene cut detection turned off for x264,
    // keep the key frames at every 25th picture whatever the content.
    std::string vcodec = video == "h265" ? "libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=2:open-gop=0"
                                         : "libx264 -g 25 -keyint_min 25 -sc_threshold 0 -bf 2";
    std::string acodec = audio == "aac" ? "aac -ar 44100 -ac 2" : audio == "pcma" ? "pcm_alaw -ar 8000 -ac 1" : "pcm_mulaw -ar 8000 -ac 1";
    std::ostringstream cmd;
    cmd << "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 ";
    if (audio == "none") {
        cmd << "-t " << seconds << " -pix_fmt yuv420p -c:v " << vcodec << " -an";
    } else {
        cmd << "-f lavfi -i sine=frequency=440:sample_rate=" << (audio == "aac" ? 44100 : 8000) << " -t " << seconds
            << " -pix_fmt yuv420p -c:v " << vcodec << " -c:a " << acodec;
    }
    // MPEG-TS has no G.711 mapping; such samples go into an FLV file, or QuickTime for H.265 (it
    // keeps decoding stamps, which B-frames need)
    if (audio != "aac" && audio != "none" && video == "h265") {
        // Drops the three characters of ".ts". The hvc1 tag stores the parameter sets in the
        // container's record, from where readFrames puts them back in front of key frames.
        path.replace(path.size() - 3, 3, ".mov");
        cmd << " -tag:v hvc1 -f mov ";
    } else if (audio != "aac" && audio != "none") {
        path.replace(path.size() - 3, 3, ".flv");
        cmd << " -f flv ";
    } else {
        cmd << " -f mpegts ";
    }
    cmd << path;
    run(cmd.str());
    made[key] = path;
    return path;
}

std::vector<Frame::Ptr> readFrames(const std::string &path) {
    std::vector<Frame::Ptr> frames;
    AVFormatContext *ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return frames;
    }
    // MPEG-TS has no global header, so packets must be probed before the codec parameters read
    // below are filled in.
    avformat_find_stream_info(ctx, nullptr);
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        auto *st = ctx->streams[pkt->stream_index];
        CodecId codec = CodecInvalid;
        switch (st->codecpar->codec_id) {
        case AV_CODEC_ID_H264: codec = CodecH264; break;
        case AV_CODEC_ID_HEVC: codec = CodecH265; break;
        case AV_CODEC_ID_AAC: codec = CodecAAC; break;
        case AV_CODEC_ID_PCM_ALAW: codec = CodecG711A; break;
        case AV_CODEC_ID_PCM_MULAW: codec = CodecG711U; break;
        default: break;
        }
        if (codec != CodecInvalid && pkt->pts != AV_NOPTS_VALUE) {
            // Stamps count in the stream's own unit: at 1/90000 a stamp of 3600 is 40 ms, which
            // gives 1040 after the shift.
            auto tb = st->time_base;
            // shifted so that negative decoding stamps of the first B-frames stay positive
            auto ms = [&](int64_t v) { return uint64_t(1000 + av_rescale_q(v, tb, AVRational{1, 1000})); };
            std::string data(reinterpret_cast<char *>(pkt->data), pkt->size);
            size_t prefix = 0;
            // An avcC or hvcC record begins with version byte 1, while Annex-B extradata begins
            // with the zeros of a start code, so its first byte tells which form the packets have.
            if (codec == CodecH264 || codec == CodecH265) {
                prefix = 4;
                // a container with an avcC / hvcC record stores length-prefixed NAL units
                if (st->codecpar->extradata_size > 0 && st->codecpar->extradata[0] == 1) {
                    // length-prefixed NAL units -> Annex-B
                    std::string annexb;
                    size_t off = 0;
                    // Each unit has a four-byte big-endian length, so 00 00 00 05 takes the next
                    // five bytes. A unit that runs past the packet is dropped along with the rest.
                    while (off + 4 <= data.size()) {
                        size_t len = (size_t(uint8_t(data[off])) << 24) | (size_t(uint8_t(data[off + 1])) << 16) |
                                     (size_t(uint8_t(data[off + 2])) << 8) | uint8_t(data[off + 3]);
                        off += 4;
                        if (off + len > data.size()) break;
                        annexb += std::string("\0\0\0\1", 4) + data.substr(off, len);
                        off += len;
                    }
                    // parameter sets from the container's record in front of key frames
                    if (pkt->flags & AV_PKT_FLAG_KEY) {
                        std::string record(reinterpret_cast<char *>(st->codecpar->extradata), st->codecpar->extradata_size);
                        auto sets = codec == CodecH264 ? parseAvcConfig(record) : parseHevcConfig(record);
                        std::string head;
                        for (auto &ps : sets) head += std::string("\0\0\0\1", 4) + ps;
                        annexb = head + annexb;
                    }
                    data = annexb;
                }
            } else if (codec == CodecAAC) {
                // The length of an ADTS header without a checksum. sampleFile puts AAC into
                // MPEG-TS, whose packets keep that header.
                prefix = 7;
            }
            auto f = FrameImp::create(codec, std::move(data), ms(pkt->dts == AV_NOPTS_VALUE ? pkt->pts : pkt->dts),
                                      ms(pkt->pts), prefix);
            // libavformat flags audio packets as key too, so the track type is checked to mark
            // video only.
            std::static_pointer_cast<FrameImp>(f)->_key = (pkt->flags & AV_PKT_FLAG_KEY) && getTrackType(codec) == TrackVideo;
            frames.push_back(f);
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return frames;
}

// With -xerror ffmpeg stops with a failing exit code on a decoding error, which run turns into a
// test failure instead of a shorter list.
std::vector<std::string> decodedHashes(const std::string &input_args, char stream) {
    auto out = run("ffmpeg -hide_banner -loglevel error -xerror " + input_args + " -map 0:" + stream +
                   " -f framemd5 - 2>/dev/null");
    std::vector<std::string> hashes;
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line)) {
        if (line.empty() || line[0] == '#') continue;
        // A framemd5 line holds comma-separated columns with the hash last, padded by blanks that
        // are stripped below.
        auto comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        auto h = line.substr(comma + 1);
        while (!h.empty() && h.front() == ' ') h.erase(0, 1);
        hashes.push_back(h);
    }
    return hashes;
}

} // namespace mediakit::test
