#pragma once
// A recording laid out as the archive writes one, for tests and benchmarks of its replay.
#include <ctime>
#include <string>

namespace test_support {

struct ArchiveRecording {
    std::string source;     // the whole recording as one TS file
    std::string play_path;  // its playlist below the play prefix: /<stream>/<date>/<HH-MM-SS>.m3u8
    int segments = 0;
};

// `seconds` of H.264 (a key frame every 2 s; video: ffmpeg's lavfi input and encoder options) and
// AAC, made by ffmpeg in work_dir, cut into 10 s segments below root/<stream>: the date directory,
// hour directories with "MM-SS_N.ts", and the playlist named by t0 (local time). An empty play_path
// when ffmpeg fails.
ArchiveRecording make_archive_recording(const std::string& work_dir, const std::string& root, const std::string& stream,
                                        time_t t0, int seconds,
                                        const std::string& video =
                                            "-f lavfi -i testsrc=size=320x240:rate=25 -c:v "
                                            "libx264");

}  // namespace test_support
