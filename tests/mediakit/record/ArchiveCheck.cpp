/*
 * Judges recorded files partly by reading their bytes and text, partly by running ffprobe and
 * ffmpeg and comparing what they print. checkPlaylist takes the entries and the target from
 * parsePlaylist, then goes over the text again for the longest EXTINF, as the parsed result holds
 * only the sum. Findings are reported as gtest expectations, so the check functions belong inside
 * a running test. LogCapture stands apart: it hooks a channel into the toolkit logger for its own
 * lifetime, and one mutex guards the lines that are written and counted.
 */
#include "ArchiveCheck.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace archivecheck {

namespace {

// Standard output of a command; "2>&1" inside cmd reaches it too.
std::string output(const std::string &cmd) {
    std::string out;
    // The exit status is not looked at; callers judge a command by its text alone.
    testutil::run("(" + cmd + ")", &out);
    return out;
}

}  // namespace

Playlist parsePlaylist(const std::string &text) {
    Playlist list;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 is a prefix test. Both tags cut by substr(22) are 22 characters
        // long, and a tag that is missing leaves its field at zero.
        if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
            list.sequence = std::stoull(line.substr(22));
        } else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) {
            list.target = unsigned(std::stoul(line.substr(22)));
        } else if (line.rfind("#EXTINF:", 0) == 0) {
            // stod stops at the comma, so "#EXTINF:10.040," adds 10.04.
            list.extinf_sum += std::stod(line.substr(8));
        } else if (!line.empty() && line[0] != '#') {
            list.entries.push_back(line);
        }
    }
    return list;
}

Playlist checkPlaylist(const std::string &path) {
    auto text = testutil::readFile(path);
    EXPECT_EQ(text.rfind("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-VERSION:4\n", 0), 0u) << path;
    // The size is tested first, since size() - 15 would wrap on a shorter text.
    EXPECT_TRUE(text.size() > 15 && text.compare(text.size() - 15, 15, "#EXT-X-ENDLIST\n") == 0) << path;
    auto list = parsePlaylist(text);
    auto dir = fs::path(path).parent_path();
    double longest = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#EXTINF:", 0) == 0) {
            longest = std::max(longest, std::stod(line.substr(8)));
        }
    }
    // The tiny subtraction keeps rounding noise from lifting a whole number to the next: 10.000
    // gives 10, 10.040 gives 11, and a playlist without entries gives 0.
    EXPECT_EQ(list.target, unsigned(std::ceil(longest - 1e-9))) << path;
    for (auto &e : list.entries) {
        // Without a '?' find returns npos and substr keeps the whole entry.
        auto file = dir / e.substr(0, e.find('?'));
        EXPECT_TRUE(fs::is_regular_file(file)) << path << " lists the missing " << file;
    }
    return list;
}

std::vector<std::string> files(const std::string &dir, const std::string &ext) {
    std::vector<std::string> out;
    // A directory that was never made counts as having no files; the iterator would throw on it.
    if (!fs::exists(dir)) {
        return out;
    }
    for (auto &e : fs::recursive_directory_iterator(dir)) {
        auto name = e.path().string();
        if (e.is_regular_file() && name.size() >= ext.size() &&
            name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
            out.push_back(name);
        }
    }
    // Directory iteration has no defined order, so sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
}

void checkSegment(const std::string &path, bool video) {
    auto data = testutil::readFile(path);
    ASSERT_FALSE(data.empty()) << path;
    EXPECT_EQ(data.size() % 188, 0u) << path;
    // a segment begins with the PAT, so a reader can start with it
    EXPECT_TRUE(data[0] == 0x47 && (data[1] & 0x1f) == 0 && data[2] == 0) << path;
    EXPECT_EQ(output("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + path), "mpegts\n") << path;
    if (video) {
        // Reads a single video packet; its flags begin with K for a key frame. Empty output fails
        // the comparison without throwing.
        auto flags = output(
            "ffprobe -v error -select_streams v:0 -show_entries packet=flags -read_intervals %+#1 "
            "-of csv=p=0 " +
            path);
        EXPECT_EQ(flags.substr(0, 1), "K") << path;
    }
    // Decodes everything and throws the pictures and sound away; at this log level ffmpeg prints
    // only errors, so silence means success.
    EXPECT_EQ(output("ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1"), "") << path;
}

size_t countPackets(const std::string &path, const std::string &stream) {
    auto out = output("ffprobe -v error -count_packets -select_streams " + stream +
                      " -show_entries stream=nb_read_packets -of csv=p=0 " + path + " 2>&1");
    EXPECT_TRUE(!out.empty() && isdigit(out[0])) << path << ": " << out;
    // The digit test is repeated because the expectation above does not stop the function, and
    // stoul would throw on an error message.
    return out.empty() || !isdigit(out[0]) ? 0 : std::stoul(out);
}

double probeDuration(const std::string &path) {
    auto out = output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + path);
    // -1 tells a missing answer from a duration of zero.
    return out.empty() ? -1 : std::stod(out);
}

bool xattrSupported(const std::string &dir) {
    auto probe = dir + "/.xattr_probe";
    testutil::writeFile(probe, "");
    // Only an actual write answers the question; the probe file is removed whether or not it
    // succeeded.
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
}

class LogCapture::Channel : public toolkit::LogChannel {
public:
    Channel() : LogChannel("archive-capture", toolkit::LWarn) {}
    void write(const toolkit::Logger &, const toolkit::LogContext::Ptr &ctx) override {
        std::lock_guard<std::mutex> lck(mtx);
        lines.push_back(ctx->str());
    }
    mutable std::mutex mtx;
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : _channel(std::make_shared<Channel>()) { toolkit::Logger::Instance().add(_channel); }

// The channel is removed by name, and that name is the same for every LogCapture, so keep one
// alive at a time.
LogCapture::~LogCapture() { toolkit::Logger::Instance().del(_channel->name()); }

size_t LogCapture::count(const std::string &text) const {
    std::lock_guard<std::mutex> lck(_channel->mtx);
    return std::count_if(_channel->lines.begin(), _channel->lines.end(),
                         [&](const std::string &l) { return l.rfind(text, 0) == 0; });
}

}  // namespace archivecheck
