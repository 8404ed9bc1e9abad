#pragma once
// Checks of an archive on disk with the real readers (ffprobe, ffmpeg): segments, playlists.

#include "toolkit/Util/logger.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace archivecheck {

struct Playlist {
    uint64_t sequence = 0;
    unsigned target = 0;
    std::vector<std::string> entries;
    double extinf_sum = 0;
};

Playlist parsePlaylist(const std::string &text);
// Reads a playlist: the archive's header and trailer, each entry (less its parameters) a file beside
// it, the target duration the longest entry rounded up.
Playlist checkPlaylist(const std::string &path);
// Files below dir whose names end with ext, sorted.
std::vector<std::string> files(const std::string &dir, const std::string &ext);
// MPEG-TS of whole 188-byte packets beginning with PAT; the first video packet is a key frame; the
// whole segment decodes without an error.
void checkSegment(const std::string &path, bool video);
// Packets of one stream ("v:0", "a:0") that ffprobe reads through a playlist or file.
size_t countPackets(const std::string &path, const std::string &stream);
double probeDuration(const std::string &path);
// Whether the file system of dir keeps user extended attributes.
bool xattrSupported(const std::string &dir);

// Keeps the kit's warnings while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Warnings that begin with text.
    size_t count(const std::string &text) const;

private:
    class Channel;
    std::shared_ptr<Channel> _channel;
};

}  // namespace archivecheck
