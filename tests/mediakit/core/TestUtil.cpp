/*
 * Makes media files with ffmpeg, inspects them with ffprobe and turns them into frames and
 * comparable text for the tests. The named fixtures go through fixture(), which makes a file on
 * first use under tempPath() and hands out the same path afterwards. readFrames() and digests()
 * then reduce a file to lines that two streams can be compared by. Linking this code in also
 * registers the TS output and the RTP sender with the muxer, before main() runs.
 */
#include "TestUtil.h"

#include "FrameDigest.h"
#include "MediaReader.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/RingOutput.h"
#include "mediakit/Rtp/RtpSender.h"
#include "mediakit/Ts/TsFormat.h"
#include "support/child_process.h"
#include "support/files.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace {
// streams of these tests get the outputs of the kit's core, plugged in as the node does
const bool kCoreOutputsInstalled = [] {
    using namespace mediakit;
    // The factory builds a new ring with its own TsFormat on each call, so no muxing state is
    // shared between streams.
    MultiMediaSourceMuxer::registerOutput("ts", [](const MediaTuple &tuple, const ProtocolOption &option, float) {
        return std::make_shared<RingOutput<toolkit::Buffer::Ptr>>("ts", tuple, option, std::make_unique<TsFormat>());
    });
    MultiMediaSourceMuxer::registerSender(
        [](const toolkit::EventPoller::Ptr &poller) { return std::make_shared<RtpSender>(poller); });
    // The value only gives the constant something to be initialised with; the registrations above
    // are the point.
    return true;
}();

} // namespace

std::string tempPath(const std::string &name) {
    // The directory is made on the first call and kept for the whole process.
    static const std::string dir = test_support::make_temp_dir("mkcore-test");
    return dir + "/" + name;
}

// Standard error is dropped, so the captured text holds nothing but the command's own output,
// which probe() parses as JSON.
int run(const std::string &cmd, std::string *out) { return test_support::run_command(cmd + " 2>/dev/null", out); }

std::string fixture(const std::string &name, const std::string &args) {
    static std::mutex mtx;
    static std::map<std::string, std::string> made;
    // Held while ffmpeg runs, so a second thread asking for the same file waits for the finished
    // one. The name alone is the key: different arguments need a different name.
    std::lock_guard<std::mutex> lck(mtx);
    auto it = made.find(name);
    if (it != made.end()) {
        return it->second;
    }
    auto path = tempPath(name);
    if (run("ffmpeg -nostdin -y -loglevel error " + args + " " + path) != 0) {
        throw std::runtime_error("ffmpeg failed for " + name);
    }
    // Reached only after success, so a failed fixture is tried again on the next call.
    made[name] = path;
    return path;
}

std::string h264AacTs() {
    return fixture("h264_aac.ts", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 "
                                  "-t 2 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 -f mpegts");
}

std::string h265G711Mkv() {
    return fixture("h265_g711a.mkv", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 "
                                     "-t 2 -c:v libx265 -x265-params keyint=25:bframes=0:log-level=error -pix_fmt yuv420p "
                                     "-c:a pcm_alaw -ar 8000 -ac 1 -f matroska");
}

std::string h264SlicesTs() {
    return fixture("h264_slices.ts", "-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
                                     "-x264-params slices=4 -pix_fmt yuv420p -f mpegts");
}

void writeFile(const std::string &path, const std::string &data) {
    // The temporary stream closes at the end of this statement, so the data is on disk before
    // another program opens the path.
    std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string &path) { return test_support::read_text(path); }

Json::Value probe(const std::string &path, const std::string &extra) {
    std::string out;
    // The extra options stand before the path and so apply to the input, as "-f mpeg" must. The
    // exit status is not looked at: after a failure the caller gets an empty or partial value.
    run("ffprobe -v error -count_frames -show_streams -of json " + extra + " " + path, &out);
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(out);
    Json::parseFromStream(b, in, &root, &errs);
    return root;
}

std::vector<mediakit::Frame::Ptr> readFrames(const std::string &path) {
    gbdevice::MediaReader reader(path);
    std::vector<mediakit::Frame::Ptr> out;
    while (auto f = reader.next()) {
        out.push_back(f);
    }
    return out;
}

std::vector<std::string> digests(const std::vector<mediakit::Frame::Ptr> &frames) {
    std::vector<std::string> out;
    for (auto &f : frames) {
        std::ostringstream ss;
        // Hex starts after the time, so dts stays decimal and only the digest is affected.
        ss << (f->getTrackType() == mediakit::TrackVideo ? 'v' : 'a') << ' ' << f->dts() << ' ' << std::hex
           << gbdevice::frameDigest(*f);
        out.push_back(ss.str());
    }
    // streams are compared each in its own order
    std::stable_sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) { return a[0] > b[0]; });
    return out;
}

} // namespace testutil
