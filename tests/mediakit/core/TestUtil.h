#pragma once
// Fixtures made with the ffmpeg executable at test time, ffprobe queries, small helpers.

#include "mediakit/Extension/Frame.h"

#include "support/wait.h"

#include <json/json.h>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// A media file made once per process by: ffmpeg -y <args> <dir>/<name>. Throws when ffmpeg fails.
std::string fixture(const std::string &name, const std::string &args);
// Fixtures shared by the tests: 2 s of 320x240 at 25 fps.
std::string h264AacTs();   // H.264 (GOP 25) + AAC 8 kHz, MPEG-TS
std::string h265G711Mkv(); // H.265 (GOP 25) + G.711 A-law 8 kHz, Matroska
std::string h264SlicesTs(); // H.264 with 4 slices per picture, no audio

std::string tempPath(const std::string &name);
void writeFile(const std::string &path, const std::string &data);
std::string readFile(const std::string &path);
// ffprobe -show_streams -count_frames as JSON.
Json::Value probe(const std::string &path, const std::string &extra = "");
// Runs a shell command, returns its exit status; output goes to *out when given.
int run(const std::string &cmd, std::string *out = nullptr);

// Every frame of a file (our form), read with the gb-device reader.
std::vector<mediakit::Frame::Ptr> readFrames(const std::string &path);
// Digest lines "v|a dts digest" of frames, video first, each track in its own order.
std::vector<std::string> digests(const std::vector<mediakit::Frame::Ptr> &frames);

// Waits up to ms for a condition that another thread makes true.
template <typename F>
bool waitFor(F &&cond, int ms = 8000) {
    return test_support::wait_until(std::forward<F>(cond), ms);
}

} // namespace testutil
