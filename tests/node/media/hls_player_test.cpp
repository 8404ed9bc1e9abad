// The record player over an HTTP server of recordings laid out as the archive lays them out: its
// reports (each once), the failures it names, damaged segments, and stops from every state. Also
// run under ThreadSanitizer: the download thread, the pacer's poller and the callers meet here.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/MediaHlsPlayer.h"
#include "mediakit/Common/config.h"
#include "support/archive.h"
#include "support/files.h"
#include "support/node/media_host.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// 20 s of recording (two segments) served over HTTP from a temporary folder.
class HlsPlayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(test_support::start_media_host());
        dir = std::make_unique<test_support::TempDir>("hls_player");
        t0 = time(nullptr) - 3600;
        recording = test_support::make_archive_recording(dir->path(), dir->path(), "rec", t0, 20);
        ASSERT_EQ(recording.segments, 2);
        server = std::make_unique<httplib::Server>();
        server->set_mount_point("/", dir->path());
        port = server->bind_to_any_port("127.0.0.1");
        serving = std::thread([] { server->listen_after_bind(); });
        test_support::wait_until([] { return server->is_running(); }, 5000);
    }
    static void TearDownTestSuite() {
        server->stop();
        serving.join();
        server.reset();
        dir.reset();
    }

    // A copy of the playlist, changed by edit; its URL.
    static std::string playlist_copy(const std::string& name, const std::function<void(std::string&)>& edit) {
        std::string text = read_file(dir->path() + recording.play_path);
        edit(text);
        const std::string path = recording.play_path.substr(0, recording.play_path.rfind('/') + 1) + name + ".m3u8";
        write_file(dir->path() + path, text);
        return url(path);
    }
    static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // A player of one record with its reports counted.
    struct Run {
        explicit Run(const std::string& stream, bool keep_stamps = false)
            : player(std::make_shared<MediaHlsPlayer>(
                  mediakit::MediaTuple{mediakit::kDefaultVhost, "rtp_record", stream, ""}, keep_stamps)) {
            player->setOnPlayResult([this](const SStatus& s) { played += s.ok(); });
            player->setOnShutdown([this](const SStatus& s) {
                shutdown_code = s.error();
                ++shutdowns;
            });
            player->setOnEnd([this] { ++ends; });
        }
        SStatus play(const std::string& play_url, float speed) {
            qv::media::Record record;
            record.set_play_url(play_url);
            return player->play({record}, t0, t0 + 20, speed);
        }
        // before the player, which may report until it goes
        std::atomic<int> played{0}, shutdowns{0}, ends{0}, shutdown_code{-100};
        MediaHlsPlayer::Ptr player;
    };

    static inline std::unique_ptr<test_support::TempDir> dir;
    static inline time_t t0 = 0;
    static inline test_support::ArchiveRecording recording;
    static inline std::unique_ptr<httplib::Server> server;
    static inline std::thread serving;
    static inline int port = 0;
};

TEST_F(HlsPlayer, PlaysToItsEndAtTheSpeedAndReportsEachOnce) {
    Run run("whole");
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.play(url(recording.play_path), 8).ok());
    run.player->startPacing();
    ASSERT_TRUE(test_support::wait_until([&] { return run.ends == 1; }, 15000));
    // 20 s at eight times the speed: paced, not at once
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
    EXPECT_EQ(run.played, 1);
    EXPECT_EQ(run.player->droppedPackets(), 0u);
    run.player->stop();
    EXPECT_EQ(run.shutdowns, 1);
    EXPECT_EQ(run.shutdown_code, 0);
    run.player->stop();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run.shutdowns, 1);
    EXPECT_EQ(run.ends, 1);
}

TEST_F(HlsPlayer, FailuresAreNamed) {
    const struct {
        const char* name;
        std::string url;
        const char* text;
    } cases[] = {
        {"no playlist", url("/rec/none.m3u8"), "get m3u8 fail"},
        {"no server", "http://127.0.0.1:1/rec/x.m3u8", "get m3u8 fail"},
        {"not a url", "127.0.0.1 rec", "get m3u8 fail"},
        {"not a playlist", playlist_copy("garbage", [](std::string& t) { t = "hello\n"; }), "parse m3u8 fail"},
    };
    for (const auto& c : cases) {
        Run run(std::string("fail_") + std::to_string(&c - cases));
        const SStatus s = run.play(c.url, 1);
        EXPECT_EQ(s.error(), 2) << c.name;
        EXPECT_EQ(s.message(), c.text) << c.name;
    }
}

TEST_F(HlsPlayer, MissingSegmentEndsTheReplayWithDownloadFail) {
    Run run("missing");
    const std::string list = playlist_copy("missing", [](std::string& t) { t.replace(t.find("_1.ts"), 5, "_7.ts"); });
    ASSERT_TRUE(run.play(list, 8).ok());
    run.player->startPacing();
    ASSERT_TRUE(test_support::wait_until([&] { return run.shutdowns == 1; }, 15000));
    EXPECT_EQ(run.shutdown_code, -1);
    EXPECT_EQ(run.ends, 0);
}

TEST_F(HlsPlayer, DamagedPacketsAreDroppedAndCountedAndTheReplayGoesOn) {
    // A copy of the recording whose first segment has every 40th packet without its sync byte or
    // with a broken header.
    fs::copy(dir->path() + "/rec", dir->path() + "/damaged", fs::copy_options::recursive);
    const std::string play_path = "/damaged" + recording.play_path.substr(4);
    const std::string playlist = read_file(dir->path() + play_path);
    const size_t at = playlist.find("_0.ts");
    const size_t line = playlist.rfind('\n', at) + 1;
    const std::string first = dir->path() + play_path.substr(0, play_path.rfind('/') + 1) +
                              playlist.substr(line, at + 5 - line);
    std::string bytes = read_file(first);
    ASSERT_GT(bytes.size(), 188u * 100);
    for (size_t p = 188 * 20; p + 188 <= bytes.size(); p += 188 * 40) {
        bytes[p] = (p / 188) % 80 ? '\x00' : '\x47';
        bytes[p + 1] = '\x80';  // transport error indicator
    }
    write_file(first, bytes);
    const std::string list = url(play_path);

    Run run("damaged");
    ASSERT_TRUE(run.play(list, 8).ok());
    run.player->startPacing();
    ASSERT_TRUE(test_support::wait_until([&] { return run.ends == 1; }, 15000));
    EXPECT_GT(run.player->droppedPackets(), 0u);
    EXPECT_EQ(run.shutdowns, 0);
    run.player->stop();
}

TEST_F(HlsPlayer, StopsFromEveryState) {
    // Stopped before play: nothing starts.
    {
        Run run("stop_first");
        run.player->stop();
        EXPECT_FALSE(run.play(url(recording.play_path), 1).ok());
        EXPECT_EQ(run.played, 0);
    }
    // Stopped while paused, while its frames still wait for the owner, and while it plays; the
    // shutdown report comes once each time.
    const struct {
        const char* name;
        bool pace, pause;
    } cases[] = {{"paused", true, true}, {"not released", false, false}, {"playing", true, false}};
    for (const auto& c : cases) {
        Run run(std::string("stop_") + c.name);
        ASSERT_TRUE(run.play(url(recording.play_path), 1).ok()) << c.name;
        if (c.pace) run.player->startPacing();
        std::this_thread::sleep_for(500ms);
        if (c.pause) run.player->pause(true);
        std::this_thread::sleep_for(300ms);
        std::thread other([&] { run.player->stop(); });
        run.player->stop();
        other.join();
        EXPECT_TRUE(test_support::wait_until([&] { return run.shutdowns == 1; }, 5000)) << c.name;
        EXPECT_EQ(run.shutdown_code, 0) << c.name;
        EXPECT_EQ(run.ends, 0) << c.name;
    }
    // Dropped while it plays, without a stop.
    {
        Run run("dropped");
        ASSERT_TRUE(run.play(url(recording.play_path), 4).ok());
        run.player->startPacing();
        std::this_thread::sleep_for(300ms);
        run.player.reset();
    }
}

}  // namespace
