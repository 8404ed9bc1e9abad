#pragma once
// Test helpers: sample media made with the ffmpeg tool and read back through libavformat.
#include "mediakit/Extension/Frame.h"

#include <string>
#include <vector>

namespace mediakit::test {

// Runs a command line; returns its standard output. Fails the test on a non-zero exit.
std::string run(const std::string &cmd);

// Makes (once per process) an MPEG-TS file with H.264 (or H.265) video at 25 fps, a key frame
// every 25 pictures, B-frames, and AAC, G.711 ("pcma", "pcmu") or no ("none") audio; returns its path.
std::string sampleFile(const std::string &video, const std::string &audio, double seconds = 2);

// Frames of a file in decoding order, stamps in milliseconds; video as Annex-B access units,
// AAC with ADTS headers.
std::vector<Frame::Ptr> readFrames(const std::string &path);

// Hashes of decoded pictures or audio frames ('v' or 'a'), the hash column of ffmpeg's framemd5.
std::vector<std::string> decodedHashes(const std::string &input_args, char stream);

} // namespace mediakit::test
