#pragma once
// The picture that fan-out benchmarks send: 4 s of 720p H.264 made by ffmpeg.
#include <string>
#include <vector>

namespace bench_support {

// Writes 4 s of 1280x720 H.264 at 25 fps (a key frame a second, no B-frames, about kbps kbit/s) to
// path with ffmpeg and reads it back; its access units in Annex-B, empty when it cannot be made.
std::vector<std::string> h264_sample(const std::string& path, int kbps);

}  // namespace bench_support
