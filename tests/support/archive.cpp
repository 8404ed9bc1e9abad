/*
 * Builds a recording in two ffmpeg runs, one that encodes the whole source file and one that cuts
 * it into segments without encoding again. The segments are then moved into hour directories named
 * by their start times, while the playlist text grows alongside, and the playlist is written last.
 */
#include "support/archive.h"

#include <filesystem>
#include <fstream>

#include "support/child_process.h"

namespace test_support {

namespace {
std::string local(const char* format, time_t t) {
    char text[32];
    strftime(text, sizeof text, format, localtime(&t));
    return text;
}
}  // namespace

ArchiveRecording make_archive_recording(const std::string& work_dir, const std::string& root, const std::string& stream,
                                        time_t t0, int seconds, const std::string& video) {
    namespace fs = std::filesystem;
    ArchiveRecording out;
    out.source = work_dir + "/" + stream + "_recording.ts";
    // The video text is split at " -c:v" because the sine input must stand before the output
    // options; a text without that mark makes substr throw std::out_of_range. Copying can cut only
    // at key frames, and -g 50 at 25 frames a second puts one at every 10 s mark.
    const std::string made = command_output(
        "cd " + work_dir + " && ffmpeg -nostdin -y -loglevel error " + video.substr(0, video.find(" -c:v")) +
        " -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + std::to_string(seconds) +
        video.substr(video.find(" -c:v")) + " -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 " + "-f mpegts " +
        out.source + " && ffmpeg -nostdin -y -loglevel error -i " + out.source +
        " -c copy -f segment -segment_time 10 -segment_format mpegts " + stream + "_seg%d.ts && echo ok");
    // The && chain prints ok only when each step before it succeeded.
    if (made != "ok\n") {
        return out;
    }
    const std::string date = local("%Y-%m-%d", t0);
    const std::string day = root + "/" + stream + "/" + date;
    std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; fs::exists(work_dir + "/" + stream + "_seg" + std::to_string(i) + ".ts"); ++i) {
        // With t0 at 10:59:55, segment 1 starts at 11:00:05 and becomes 11/00-05_1.ts, still below
        // the date directory of t0. The playlist lists it relative to that directory.
        const time_t at = t0 + 10 * i;
        const std::string hour = local("%H", at);
        fs::create_directories(day + "/" + hour);
        const std::string file = hour + "/" + local("%M-%S", at) + "_" + std::to_string(i) + ".ts";
        fs::rename(work_dir + "/" + stream + "_seg" + std::to_string(i) + ".ts", day + "/" + file);
        list += "#EXTINF:10.000,\n" + file + "\n";
        out.segments = i + 1;
    }
    std::ofstream(day + "/" + local("%H-%M-%S", t0) + ".m3u8") << list << "#EXT-X-ENDLIST\n";
    out.play_path = "/" + stream + "/" + date + "/" + local("%H-%M-%S", t0) + ".m3u8";
    return out;
}

}  // namespace test_support
