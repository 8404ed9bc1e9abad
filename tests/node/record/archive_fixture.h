/*
 * Builds recorded archives for tests by letting ffmpeg encode a synthetic picture, with a tone if
 * wanted, into numbered pieces in a work directory. The pieces are then renamed after the local
 * time at which each would have begun, and a playlist listing them is written beside the hour
 * directories. One spec struct carries the choices, and the playlist's path is the result. The
 * total length goes into an extended attribute, so a test that depends on it can first run the
 * skip macro on its directory.
 */
#pragma once
// Archives made with ffmpeg in the recorder's layout: ten-second TS segments
// <stream dir>/<date>/<HH>/<MM-SS>_<n>.ts and the playlist <date>/<HH-MM-SS>.m3u8 with "user.duration".

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "record/ArchiveLayout.h"
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "rpc/base/command.h"

// Sets "user.duration" on a file; false when the file system takes no user attributes.
inline bool set_duration_attribute(const std::string& path, const std::string& value) {
    // Flags of 0 create the attribute or replace an existing one, so a test may call this again to
    // make a playlist claim another length. The value is stored without a terminating zero.
    return setxattr(path.c_str(), "user.duration", value.data(), value.size(), 0) == 0;
}

// Skips the test when the file system under `dir` keeps no user extended attributes.
#define SKIP_WITHOUT_USER_XATTRS(dir)                                                                            \
    do {                                                                                                         \
        const std::string probe_ = std::string(dir) + "/.xattr-probe";                                           \
        test_support::write_text(probe_, "");                                                                    \
        const bool supported_ = set_duration_attribute(probe_, "1");                                             \
        std::remove(probe_.c_str());                                                                             \
        if (!supported_) GTEST_SKIP() << "the file system of " << (dir) << " keeps no user extended attributes"; \
    } while (0)

struct ArchiveSpec {
    std::string stream_dir;  // below the root
    // Start of the recording in local time; the date directory, the segment names and the playlist
    // name all derive from it.
    int year = 2024, month = 1, day = 1, hour = 10, minute = 0, second = 0;
    // Length to encode; 30 gives three segments, 25 would be listed as 10, 10 and 5.
    int seconds = 30;
    std::string video = "libx264";
    std::string audio = "aac";               // "" for none
    std::vector<std::string> audio_options;  // more encoder options for the audio
    std::string params;                      // "?..." behind each playlist entry
};

// Returns the playlist's path, or "" when ffmpeg failed.
inline std::string make_archive(const std::string& root, const ArchiveSpec& spec) {
    // The work directory lies below the root so that the renames further down stay within one file
    // system, which rename requires.
    const std::string work = root + "/.work-" + spec.stream_dir;
    std::filesystem::create_directories(work);
    std::vector<std::string> argv = {
        "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25"};
    // The codec choice and its options follow the last input, so ffmpeg applies them to the
    // output; ahead of an input they would concern its decoding.
    if (!spec.audio.empty()) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", spec.audio});
        argv.insert(argv.end(), spec.audio_options.begin(), spec.audio_options.end());
    }
    // The generated sources never end, so -t sets the length. Segments can be cut at key frames
    // only: at 25 frames a second, -g 50 puts one at least every two seconds, so frame 250 is a
    // fitting cut at ten seconds.
    argv.insert(argv.end(), {"-t", std::to_string(spec.seconds), "-c:v", spec.video, "-g", "50", "-pix_fmt", "yuv420p",
                             "-f", "segment", "-segment_time", "10", "-segment_format", "mpegts", work + "/%d.ts"});
    std::string out;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and callers assert that the path is not empty.
    if (rpc::read_command_output(&out, argv, {.merge_stderr = true, .timeout_ms = 120000}) != 0) {
        ADD_FAILURE() << "ffmpeg: " << out;
        return "";
    }
    const time_t start = archive::local_time(spec.year, spec.month, spec.day, spec.hour, spec.minute, spec.second);
    char date[16];
    // Taken once from the start, so segments that run past midnight stay under the date on which
    // the recording began.
    strftime(date, sizeof(date), "%Y-%m-%d", std::localtime(&start));
    std::string text =
        "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:10\n"
        "#EXT-X-MEDIA-SEQUENCE:0\n";
    int total = 0;
    // ffmpeg numbers its pieces from 0, so the first missing number ends the list.
    for (int i = 0; std::filesystem::exists(work + "/" + std::to_string(i) + ".ts"); ++i) {
        // With a start of 10:00:00, piece 2 begins at 10:00:20 and becomes 10/00-20_2.ts.
        time_t t = start + 10 * i;
        char name[64];
        strftime(name, sizeof(name), "%H/%M-%S", std::localtime(&t));
        // Relative to the date directory, which is also where the playlist lies, so the same text
        // serves as path and as playlist entry.
        std::string entry = std::string(name) + "_" + std::to_string(i) + ".ts";
        const std::string path = root + "/" + spec.stream_dir + "/" + date + "/" + entry;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::rename(work + "/" + std::to_string(i) + ".ts", path);
        int duration = std::min(10, spec.seconds - 10 * i);
        total += duration;
        text += "#EXTINF:" + std::to_string(duration) + ".000,\n" + entry + spec.params + "\n";
    }
    text += "#EXT-X-ENDLIST\n";
    std::filesystem::remove_all(work);
    char playlist[32];
    strftime(playlist, sizeof(playlist), "%H-%M-%S.m3u8", std::localtime(&start));
    const std::string path = root + "/" + spec.stream_dir + "/" + date + "/" + playlist;
    test_support::write_text(path, text);
    // For the default spec this is "30", the sum of the listed durations and not a measured
    // length.
    set_duration_attribute(path, std::to_string(total));
    return path;
}
