// Playback and MP4 download over HTTP on archives made by ffmpeg, played back by ffmpeg and ffprobe.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <vector>
#include <string>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "config/flags.h"
#include "forwarding_service.h"
#include "record/KyRecord.h"
#include "record/KyRecordFile.h"
#include "record/RecordServiceImpl.h"
#include "support/files.h"
#include "support/wait.h"
#include "rpc/server.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Value of a reply header, spelled exactly as the server sends it. A missing header gives "",
// which lets a test check that one is absent.
std::string header(const CurlResult& r, const std::string& name) {
    size_t at = r.head.find(name + ": ");
    if (at == std::string::npos) return "";
    // Skips the name, the colon and the space.
    size_t begin = at + name.size() + 2;
    return r.head.substr(begin, r.head.find("\r\n", begin) - begin);
}

// ffprobe's value of one entry ("format=duration", "stream=codec_name") of a file or URL.
std::string probe(const std::string& entries, const std::string& input) {
    // The exit code is not looked at: when ffprobe prints nothing, the text is empty, atof makes 0
    // of it and the duration checks fail. Several streams give one line each, as in "h264\naac\n".
    std::string out;
    rpc::read_command_output(&out, {"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", input},
                             {.timeout_ms = 60000});
    return out;
}

// Runs a real HTTP server inside the test process over an archive root of its own. Requests go to
// the record service for playlists and downloads, and to the file service for the segments which
// those playlists name.
class ArchivePlaybackTest : public ::testing::Test {
protected:
    // The flags and TMPDIR are set before the server starts, so no request can meet the old
    // values.
    void SetUp() override {
        root_ = dir_.path() + "/record";
        tmp_ = dir_.path() + "/tmp";
        fs::create_directories(root_);
        fs::create_directories(tmp_);
        FLAGS_recorder_directory = root_;
        FLAGS_play_prefix = "/ky/play";
        // The text is copied because setenv may invalidate the pointer. A null pointer in
        // old_tmpdir_ means the variable was unset, which differs from set but empty.
        const char* old = getenv("TMPDIR");
        old_tmpdir_ = old ? std::make_unique<std::string>(old) : nullptr;
        setenv("TMPDIR", tmp_.c_str(), 1);  // download work directories land here
        // The server takes ownership of both services and deletes them; the manager stays a member
        // of the fixture and must outlive the server's use of it.
        ASSERT_EQ(0, server_.AddService(new ForwardingRecordService(&manager_), rpc::SERVER_OWNS_SERVICE,
                                        RecordServiceImpl::mapping("/ky")));
        ASSERT_EQ(0,
                  server_.AddService(new KyRecordFile(), rpc::SERVER_OWNS_SERVICE, KyRecordFile::mapping("/ky/play")));
        // Port 0 lets the system choose a free one, so the URL can be built only after the start.
        ASSERT_EQ(0, server_.Start(0, nullptr));
        url_ = "http://127.0.0.1:" + std::to_string(server_.listen_port());
    }
    void TearDown() override {
        // Join waits for the requests still running after Stop. The environment is put back after
        // that, when no handler is left that could read it.
        server_.Stop(0);
        server_.Join();
        if (old_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    // Values go into the URL unescaped, so callers pass text that needs no escaping, with times as
    // 20240101100005.
    std::string query(const std::string& route, const std::string& start, const std::string& end,
                      const std::string& device = "dev1", const std::string& channel = "ch1") {
        return url_ + "/ky/record/" + route + "?device_id=" + device + "&channel_id=" + channel +
               "&start_time=" + start + "&end_time=" + end;
    }
    // Downloads into a file; returns the reply with the body left in the file.
    CurlResult download(const std::string& url, const std::string& file) {
        // The body also stays in the returned reply, where tests compare its size with
        // Content-Length or print its start.
        CurlResult r = curl({url});
        test_support::write_text(file, r.body);
        return r;
    }
    // The download task removes its work directory once the body has left, maybe after the client
    // took the last byte.
    bool tmp_empty() const {
        return test_support::wait_until([this] { return fs::is_empty(tmp_); }, 10000);
    }

    // Declared first and so destroyed last: the flags get their old values back after the server
    // and the manager are gone.
    gflags::FlagSaver saver_;
    test_support::TempDir dir_;
    std::string root_, tmp_, url_;
    std::unique_ptr<std::string> old_tmpdir_;
    // Declared before server_, so the server is destroyed before the manager to which its service
    // was given a pointer.
    KyRecord manager_;
    rpc::Server server_;
};

// The range from 10:00:05 to 10:00:25 lasts twenty seconds but touches the segments at :00, :10
// and :20. Segments are served whole, so both the playlist and the MP4 come to about thirty
// seconds.
TEST_F(ArchivePlaybackTest, PlaysAndDownloadsARange) {
    ASSERT_FALSE(make_archive(root_, ArchiveSpec{.stream_dir = "dev1_ch1", .audio_options = {}, .params = ""}).empty());
    CurlResult play = curl({query("play", "20240101100005", "20240101100025")});
    EXPECT_EQ(200, play.status);
    EXPECT_EQ("application/vnd.apple.mpegurl", header(play, "Content-Type"));
    // The newlines on both sides demand that the entry is the entire line: the play prefix, the
    // stream directory, the date and the entry from the recorded playlist.
    EXPECT_NE(std::string::npos, play.body.find("\n/ky/play/dev1_ch1/2024-01-01/10/00-00_0.ts\n")) << play.body;
    EXPECT_NE(std::string::npos, play.body.find("\n/ky/play/dev1_ch1/2024-01-01/10/00-20_2.ts\n")) << play.body;
    // A player takes the list and its segments from the archive route.
    double played = std::atof(probe("format=duration", query("play", "20240101100005", "20240101100025")).c_str());
    EXPECT_NEAR(30, played, 1.5);

    CurlResult mp4 = download(query("download", "20240101100005", "20240101100025"), dir_.path() + "/out.mp4");
    EXPECT_EQ(200, mp4.status);
    EXPECT_EQ("application/octet-stream", header(mp4, "Content-Type"));
    // The name is made of the channel and the start time without leading zeros: 10:00:05 becomes
    // 10-0-5.
    EXPECT_EQ("attachment; filename=\"ch1_10-0-5.mp4\"", header(mp4, "Content-Disposition"));
    // The length is known before the body is sent, so the reply carries it and is not chunked.
    EXPECT_EQ(std::to_string(mp4.body.size()), header(mp4, "Content-Length"));
    EXPECT_EQ("", header(mp4, "Transfer-Encoding"));
    EXPECT_NEAR(30, std::atof(probe("format=duration", dir_.path() + "/out.mp4").c_str()), 10);
    EXPECT_EQ("h264\naac\n", probe("stream=codec_name", dir_.path() + "/out.mp4"));
    EXPECT_TRUE(tmp_empty());
}

// Merges run a few at once: beyond them a download is answered 503 at once, and a slot comes back
// when its download ends. The ffmpeg here holds each merge until the test lets it fail.
TEST_F(ArchivePlaybackTest, MergesAtOnceAreCapped) {
    ASSERT_FALSE(make_archive(root_, ArchiveSpec{.stream_dir = "dev1_ch1", .audio_options = {}, .params = ""}).empty());
    const std::string bin = dir_.path() + "/held-bin";
    const std::string runs = dir_.path() + "/runs";
    fs::create_directories(runs);
    // The script answers -version with success at once, so that a check for ffmpeg passes. Another
    // run leaves a file named after its process id in the runs directory, which makes merges
    // countable, then waits for the release file and fails.
    test_support::write_text(bin + "/ffmpeg", "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\ntouch " + runs +
                                                  "/$$\nwhile [ ! -e " + dir_.path() +
                                                  "/release ]; do sleep 0.05; done\nexit 1\n");
    // The script can be found and run through the PATH only if it is executable.
    fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
    // Copied before setenv replaces the variable; the same text restores it at the end.
    const std::string path = getenv("PATH");
    // Put in front of the old PATH, so this ffmpeg wins while sh, touch, sleep and curl are still
    // found.
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    // Sent over raw connections because these requests must stay open without an answer while the
    // test goes on.
    const std::string request =
        "GET /ky/record/download?device_id=dev1&channel_id=ch1&start_time=20240101100000"
        "&end_time=20240101100030 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> held;
    // Four downloads fill the cap.
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server_.listen_port()));
        ASSERT_TRUE(held.back()->send(request));
    }
    auto started = [&] { return std::distance(fs::directory_iterator(runs), fs::directory_iterator()); };
    // The fifth request must wait until four merges are running; sent earlier, it could take a
    // slot itself and one of the four would be refused instead.
    EXPECT_TRUE(test_support::wait_until([&] { return started() == 4; }, 20000));
    RawClient refused(server_.listen_port());
    ASSERT_TRUE(refused.send(request));
    std::string head, body;
    // The four merges are still held at this point, so an answer shows that the request was turned
    // away and not queued.
    EXPECT_EQ(503, refused.read_http(&head, &body));
    EXPECT_EQ("too many downloads at once", body);
    // Lets the four scripts exit with 1, which turns each held download into a 500.
    test_support::write_text(dir_.path() + "/release", "");
    for (auto& client : held) {
        EXPECT_EQ(500, client->read_http(&head, &body));
    }
    // A 500 rather than a 503 shows that a slot was free again: the script ran, found the release
    // file and failed at once.
    EXPECT_EQ(500, curl({query("download", "20240101100000", "20240101100030")}).status);
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(tmp_empty());
}

// Each pair is recorded, downloaded and probed. The codec names must come out as they went in,
// except for audio that has to be left out.
TEST_F(ArchivePlaybackTest, DownloadsTheCodecPairsOfACamera) {
    struct Case {
        std::string video, audio;
        // The s302m encoder counts as experimental, hence -strict -2, and takes an even number of
        // channels, hence -ac 2 for the single-channel tone.
        std::vector<std::string> audio_options;
        std::string codecs;
    } cases[] = {
        {"libx264", "aac", {}, "h264\naac\n"},
        {"libx265", "aac", {}, "hevc\naac\n"},
        {"libx264", "", {}, "h264\n"},
        {"libx265", "", {}, "hevc\n"},
        // Audio that MP4 cannot hold: the copy is retried without it.
        {"libx264", "s302m", {"-ac", "2", "-strict", "-2"}, "h264\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A channel per case keeps the archives apart, so no download can pick up segments of
        // another codec.
        const std::string channel = "ch" + std::to_string(++n);
        // Twenty seconds make two segments, so joining is exercised in each case.
        ArchiveSpec spec{.stream_dir = "dev1_" + channel,
                         .seconds = 20,
                         .video = c.video,
                         .audio = c.audio,
                         .audio_options = c.audio_options,
                         .params = ""};
        ASSERT_FALSE(make_archive(root_, spec).empty());
        const std::string file = dir_.path() + "/" + channel + ".mp4";
        CurlResult r = download(query("download", "20240101100000", "20240101100020", "dev1", channel), file);
        // A good body is a whole MP4, so no more than its first 200 bytes go into the message; for
        // an error that is the text.
        EXPECT_EQ(200, r.status) << c.video << "+" << c.audio << ": " << r.body.substr(0, 200);
        EXPECT_EQ(c.codecs, probe("stream=codec_name", file)) << c.video << "+" << c.audio;
        EXPECT_NEAR(20, std::atof(probe("format=duration", file).c_str()), 10) << c.video << "+" << c.audio;
    }
    EXPECT_TRUE(tmp_empty());
}

TEST_F(ArchivePlaybackTest, TwoRecordingsCorruptSegmentsAndParameters) {
    // Two recordings in one minute, each with stamps from zero; the second carries vhost parameters.
    ASSERT_FALSE(make_archive(root_, ArchiveSpec{.stream_dir = "dev1_ch1", .audio_options = {}, .params = ""}).empty());
    // The first recording ends at 10:00:30, just where this one begins. Its segments count from 0
    // again, but their names differ by time: 00-00_0.ts and 00-30_0.ts.
    ASSERT_FALSE(
        make_archive(root_,
                     ArchiveSpec{.stream_dir = "dev1_ch1", .second = 30, .audio_options = {}, .params = "?vhost=east"})
            .empty());
    // Thirty seconds from each recording make sixty. Since the stamps start over in the second,
    // they have to be shifted when joined for the length to add up.
    CurlResult both = download(query("download", "20240101100000", "20240101100100"), dir_.path() + "/both.mp4");
    EXPECT_EQ(200, both.status) << both.body.substr(0, 200);
    EXPECT_NEAR(60, std::atof(probe("format=duration", dir_.path() + "/both.mp4").c_str()), 10);
    // The first recording ends exactly at the start of this range and must not be included; the
    // thirty seconds probed below confirm it.
    CurlResult play = curl({query("play", "20240101100030", "20240101100100")});
    EXPECT_NE(std::string::npos, play.body.find("/ky/play/dev1_ch1/2024-01-01/10/00-30_0.ts?vhost=east\n"))
        << play.body;
    EXPECT_NEAR(30, std::atof(probe("format=duration", query("play", "20240101100030", "20240101100100")).c_str()),
                1.5);

    // A segment that is no TS at all is skipped, the rest still makes the file.
    test_support::write_text(root_ + "/dev1_ch1/2024-01-01/10/00-10_1.ts", std::string(100000, '\x5a'));
    CurlResult broken = download(query("download", "20240101100000", "20240101100030"), dir_.path() + "/broken.mp4");
    EXPECT_EQ(200, broken.status);
    // Two good segments are left. The bounds of 15 to 35 accept a file of twenty seconds with the
    // gap closed as well as one of thirty that keeps it.
    EXPECT_NEAR(25, std::atof(probe("format=duration", dir_.path() + "/broken.mp4").c_str()), 10);
    EXPECT_TRUE(tmp_empty());
}

TEST_F(ArchivePlaybackTest, RefusalsHaveTheirTexts) {
    ASSERT_FALSE(make_archive(root_, ArchiveSpec{.stream_dir = "dev1_ch1", .audio_options = {}, .params = ""}).empty());
    // A playlist that claims ten minutes but holds thirty seconds: found, yet no segment after 10:01.
    ASSERT_TRUE(set_duration_attribute(root_ + "/dev1_ch1/2024-01-01/10-00-00.m3u8", "600"));
    const std::string base = url_ + "/ky/record/";
    struct Case {
        // Written out in full because query() always sends the four parameters and cannot leave
        // one out.
        std::string query;  // after the route
        // The last two cases differ in what is missing: in 2030 there is no playlist, which gives
        // the JSON text of a successful but empty query, while a playlist without fitting segments
        // gives "not found".
        std::string body;
    } cases[] = {
        {"?channel_id=ch1&start_time=20240101100000&end_time=20240101100100", "url param fail, no device_id"},
        {"?device_id=dev1&start_time=20240101100000&end_time=20240101100100", "url param fail, no channel_id"},
        {"?device_id=dev1&channel_id=ch1&end_time=20240101100100", "url param fail, no start_time"},
        {"?device_id=dev1&channel_id=ch1&start_time=20240101100000", "url param fail, no end_time"},
        {"?device_id=dev1&channel_id=ch1&start_time=abc&end_time=20240101100100",
         R"({"errcode":4,"errmsg":"参数错误"})"},
        {"?device_id=dev.1&channel_id=ch1&start_time=20240101100000&end_time=20240101100100",
         R"({"errcode":4,"errmsg":"参数错误"})"},
        {"?device_id=dev1&channel_id=ch1&start_time=20300101100000&end_time=20300101100100", R"({"errmsg":"成功"})"},
        {"?device_id=dev1&channel_id=ch1&start_time=20240101100200&end_time=20240101100300", "not found"},
    };
    for (const char* route : {"play", "download"}) {
        for (const Case& c : cases) {
            CurlResult r = curl({base + route + c.query});
            EXPECT_EQ(404, r.status) << route << c.query;
            EXPECT_EQ(c.body, r.body) << route << c.query;
            EXPECT_EQ("text/plain", header(r, "Content-Type")) << route << c.query;
        }
    }
    // Ranges beyond their caps: a download a day, a playlist a week.
    const struct {
        const char* route;
        const char* end;  // from 2024-01-01 10:00:00
        // The caps are inclusive: exactly 24 hours or seven days pass, and one second more is
        // refused.
        bool refused;
    } spans[] = {{"download", "20240102100000", false},
                 {"download", "20240102100001", true},
                 {"play", "20240108100000", false},
                 {"play", "20240108100001", true}};
    for (const auto& span : spans) {
        CurlResult r = curl({query(span.route, "20240101100000", span.end)});
        // The accepted ranges begin where the archive does, so they find its thirty seconds and
        // answer 200.
        EXPECT_EQ(span.refused ? 404 : 200, r.status) << span.route << " " << span.end;
        if (span.refused) {
            EXPECT_EQ(R"({"errcode":4,"errmsg":"参数错误"})", r.body) << span.route << " " << span.end;
        }
    }
    // Covers the refusals as well as the day-long download that was accepted: neither may leave a
    // work directory behind.
    EXPECT_TRUE(tmp_empty());

    // Segments that are no media at all: neither ffmpeg run makes a file.
    const std::string bad = root_ + "/dev1_bad/2024-01-01";
    // This archive is written by hand, since make_archive can produce only segments that play.
    test_support::write_text(bad + "/10/00-00_0.ts", std::string(50000, '\x5a'));
    test_support::write_text(bad + "/10/00-10_1.ts", std::string(50000, '\x5a'));
    test_support::write_text(bad + "/10-00-00.m3u8",
                             "#EXTM3U\n#EXTINF:10.000,\n10/00-00_0.ts\n#EXTINF:10.000,\n10/00-10_1.ts\n");
    // Twenty seconds, the sum of the two entries, so the playlist covers the requested range.
    ASSERT_TRUE(set_duration_attribute(bad + "/10-00-00.m3u8", "20"));
    CurlResult failed = curl({query("download", "20240101100000", "20240101100020", "dev1", "bad")});
    // The playlist and its segments were found, so the failure lies in the conversion and is a
    // 500, unlike the 404 of the refusals above.
    EXPECT_EQ(500, failed.status);
    EXPECT_EQ("convert to mp4 fail", failed.body);
    EXPECT_TRUE(tmp_empty());

    // Without ffmpeg on the PATH neither answers.
    const std::string path = getenv("PATH");
    // An empty directory replaces the whole PATH here; putting it in front would leave the real
    // ffmpeg within reach.
    fs::create_directories(dir_.path() + "/empty-bin");
    setenv("PATH", (dir_.path() + "/empty-bin").c_str(), 1);
    for (const char* route : {"play", "download"}) {
        RawClient c(server_.listen_port());  // curl is not on that PATH either
        // The same range can be served while ffmpeg is there, so the 404 comes from its absence
        // alone.
        ASSERT_TRUE(c.send(std::string("GET /ky/record/") + route +
                           "?device_id=dev1&channel_id=ch1&start_time=20240101100000&end_time=20240101100030 "
                           "HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string head, body;
        EXPECT_EQ(404, c.read_http(&head, &body)) << route;
        EXPECT_EQ("ffmpeg: command not found", body) << route;
    }
    // The tests share one process, so later ones need the old PATH to find ffmpeg and curl.
    setenv("PATH", path.c_str(), 1);
}

}  // namespace
