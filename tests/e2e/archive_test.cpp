// The archive as whole processes: a stream pushed over RTMP by ffmpeg, recorded on request (JSON
// over HTTP and the binary protocol) or by configuration, read back from disk and through the
// archive route by ffprobe and ffmpeg.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "ArchiveCheck.h"
#include "TestUtil.h"
#include "ky_gbs.pb.h"
#include "support/node_processes.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/wait.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "common/utils.h"
#include "config/flags.h"
#include "forwarding_service.h"
#include "record/KyRecord.h"
#include "record/KyRecordFile.h"
#include "record/RecordServiceImpl.h"

namespace {

using namespace std::chrono_literals;
using namespace archivecheck;
using namespace test_support;
namespace fs = std::filesystem;

const std::string kDevice = "34020000001320000001";
const std::string kChannel = "34020000001310000001";
const std::string kStream = kDevice + "_" + kChannel;

// Text of a record operation for the JSON route.
std::string record_op(const std::string& op) {
    return R"({"op":")" + op + R"(","device_id":")" + kDevice + R"(","channel_id":")" + kChannel + R"(","stream":3})";
}

std::string curl_record_op(const NodeProcesses& p, const std::string& op) {
    return command_output("curl -s -X POST -H 'Content-Type: application/json' -d '" + record_op(op) +
                          "' http://127.0.0.1:" + std::to_string(p.port) + "/MediaGbsService/GbsMediaRecordOpration");
}

// The same operation over the binary protocol.
lumenfold::ky::GbsMediaRecordOpResponse binary_record_op(const NodeProcesses& p, lumenfold::ky::Operation op) {
    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    EXPECT_EQ(channel.Init(("127.0.0.1:" + std::to_string(p.port)).c_str(), &options), 0);
    lumenfold::ky::MediaGbsService_Stub stub(&channel);
    lumenfold::ky::GbsMediaRecordOpRequest request;
    request.set_op(op);
    request.set_device_id(kDevice);
    request.set_channel_id(kChannel);
    lumenfold::ky::GbsMediaRecordOpResponse response;
    rpc::Controller cntl;
    stub.GbsMediaRecordOpration(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response;
}

// An H.264 + AAC file with a key frame every 2 s.
std::string make_input(const std::string& dir, int seconds, const std::string& size = "320x240") {
    auto path = dir + "/in.ts";
    EXPECT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=" + size +
                             ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t " + std::to_string(seconds) +
                             " -c:v libx264 -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 -f mpegts " + path +
                             " && echo ok"),
              "ok\n");
    return path;
}

std::unique_ptr<ChildProcess> push(const NodeProcesses& p, const std::string& input, const std::string& rate) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-readrate", rate, "-i", input,
                                 "-c", "copy", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(p.rtmp_port) + "/rtp/" + kStream},
        p.dir);
}

bool stream_listed(const NodeProcesses& p) {
    auto body = p.post("/gbs/media", R"({"param":{"schema":"rtmp","app":"rtp","stream":")" + kStream +
                                         R"(","wait_ready_ms":"15000"}})");
    return body.find("\"stream\":\"" + kStream + "\"") != std::string::npos;
}

// Waits (up to 30 s) until root holds one playlist and it lists at least segments entries.
bool one_playlist_lists(const std::string& root, size_t segments) {
    return wait_until(
        [&] {
            return files(root, ".m3u8").size() == 1 &&
                   parsePlaylist(testutil::readFile(files(root, ".m3u8")[0])).entries.size() >= segments;
        },
        30000, 100);
}

// Every playlist below root lists files that read whole; returns the listed segments.
size_t check_archive(const std::string& root) {
    size_t listed = 0;
    for (auto& list : files(root, ".m3u8")) {
        auto pl = checkPlaylist(list);
        listed += pl.entries.size();
        for (auto& e : pl.entries) {
            checkSegment(fs::path(list).parent_path() / e, true);
        }
        std::string attr;
        testutil::run("getfattr --only-values -n user.duration " + list, &attr);
        EXPECT_EQ(attr, std::to_string(int(pl.extinf_sum + 1e-6))) << list;
        EXPECT_EQ(command_output("ffmpeg -nostdin -v error -i " + list + " -f null - 2>&1 && echo ok"), "ok\n") << list;
    }
    return listed;
}

}  // namespace

TEST(Archive, RecordOnRequestReadsBackFromDiskAndRoute) {
    TempDir tmp("e2e_archive_request");
    const std::string dir = tmp.path();
    const auto input = make_input(dir, 40);
    NodeProcesses p(dir, "[general]\nstreamNoneReaderDelayMS=20000\n", {"--recorder_directory", dir + "/record"});
    ASSERT_TRUE(p.started) << p.node->err();

    // a body that is no request is the RPC layer's to refuse; the package-qualified name serves too
    EXPECT_EQ(command_output("curl -s -o /dev/null -w '%{http_code}' -X POST -d '{\"op\":' http://127.0.0.1:" +
                             std::to_string(p.port) + "/lumenfold.ky.MediaGbsService/GbsMediaRecordOpration"),
              "400");
    auto missing = curl_record_op(p, "OP_START");
    EXPECT_NE(missing.find(R"("err_code":9)"), std::string::npos) << missing;
    EXPECT_NE(missing.find(R"("device_id":")" + kDevice), std::string::npos) << missing;

    auto pusher = push(p, input, "4");
    ASSERT_TRUE(stream_listed(p)) << p.node->err();
    auto started = curl_record_op(p, "OP_START");
    EXPECT_NE(started.find(R"("err_code":0)"), std::string::npos) << started;
    EXPECT_NE(started.find(R"("stream":3)"), std::string::npos) << started;
    auto status = binary_record_op(p, lumenfold::ky::OP_STATUS);
    EXPECT_TRUE(status.is_playing());
    EXPECT_TRUE(status.is_recording());

    const std::string root = dir + "/record/" + kStream;
    ASSERT_TRUE(one_playlist_lists(root, 2)) << p.node->err();
    // the archive plays through the archive route: the stream is listed with what plays, no "hls"
    auto listed = p.post("/gbs/media", R"({"param":{}})");
    EXPECT_NE(listed.find(R"("schema":"rtmp")"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(R"("hls")"), std::string::npos) << listed;
    auto stopped = binary_record_op(p, lumenfold::ky::OP_STOP);
    EXPECT_EQ(stopped.context().err_code(), 0);
    auto after = curl_record_op(p, "OP_STATUS");
    EXPECT_NE(after.find(R"("is_recording":false)"), std::string::npos) << after;
    EXPECT_NE(after.find(R"("is_playing":true)"), std::string::npos) << after;
    pusher->wait_exit(30000);

    // the stop closed the open segment: every segment on disk is listed
    ASSERT_EQ(check_archive(root), files(root, ".ts").size());
    const auto list = files(root, ".m3u8")[0];
    const auto rel = list.substr(dir.size() + std::string("/record/").size());
    const std::string url = "http://127.0.0.1:" + std::to_string(p.port) + "/ky/play/" + rel;
    EXPECT_EQ(command_output("ffmpeg -nostdin -v error -i " + url + " -f null - 2>&1 && echo ok"), "ok\n");
    EXPECT_EQ(countPackets(url, "v:0"), countPackets(list, "v:0"));

    // a larger file arrives whole; a path that climbs out of the archive is not found
    std::string big(3 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : big) c = char(rng());
    std::ofstream(dir + "/record/big.bin", std::ios::binary) << big;
    EXPECT_EQ(command_output("curl -s http://127.0.0.1:" + std::to_string(p.port) + "/ky/play/big.bin | sha256sum"),
              command_output("sha256sum < " + dir + "/record/big.bin"));
    EXPECT_EQ(command_output("curl -s -o /dev/null -w '%{http_code}' --path-as-is http://127.0.0.1:" +
                             std::to_string(p.port) + "/ky/play/../../../../etc/passwd"),
              "404");
}

// protocol.enable_ky archives every new stream below protocol.ky_save_path; the archive counts as a
// reader, so a stream nobody plays stays, and its end leaves every file listed and readable.
TEST(Archive, ConfiguredArchiveKeepsAStreamWithoutPlayers) {
    TempDir tmp("e2e_archive_config");
    const std::string dir = tmp.path();
    const auto input = make_input(dir, 30);
    NodeProcesses p(dir,
                    "[general]\nstreamNoneReaderDelayMS=2000\n[protocol]\nenable_ky=1\nky_save_path=" + dir + "/ky\n",
                    {"--recorder_directory", dir + "/record"});
    ASSERT_TRUE(p.started) << p.node->err();
    auto pusher = push(p, input, "3");
    ASSERT_TRUE(stream_listed(p)) << p.node->err();
    EXPECT_TRUE(binary_record_op(p, lumenfold::ky::OP_STATUS).is_recording());
    // a start naming another root leaves the running recorder where it is, with a warning
    EXPECT_NE(curl_record_op(p, "OP_START").find(R"("err_code":0)"), std::string::npos);
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(binary_record_op(p, lumenfold::ky::OP_STATUS).is_playing()) << "closed without readers";
    EXPECT_EQ(pusher->wait_exit(30000), 0);
    const std::string root = dir + "/ky/" + kStream;
    ASSERT_TRUE(wait_until([&] { return !binary_record_op(p, lumenfold::ky::OP_STATUS).is_playing(); }, 10000, 100));
    EXPECT_EQ(check_archive(root), files(root, ".ts").size());
    EXPECT_GE(files(root, ".ts").size(), 3u);
    EXPECT_FALSE(fs::exists(dir + "/record/" + kStream));
    EXPECT_NE(p.node->err().find("another root"), std::string::npos);
}

// A node killed in the middle of a segment leaves every listed file readable.
TEST(Archive, KillNineLeavesListedFilesReadable) {
    TempDir tmp("e2e_archive_kill");
    const std::string dir = tmp.path();
    const auto input = make_input(dir, 60);
    NodeProcesses p(dir, "[protocol]\nenable_ky=1\nky_save_path=" + dir + "/ky\n");
    ASSERT_TRUE(p.started) << p.node->err();
    auto pusher = push(p, input, "4");
    const std::string root = dir + "/ky/" + kStream;
    ASSERT_TRUE(one_playlist_lists(root, 2)) << p.node->err();
    std::this_thread::sleep_for(1200ms);  // into the next segment
    p.node->signal(SIGKILL);
    p.node->wait_exit(5000);
    EXPECT_GE(check_archive(root), 2u);
}

// A relative root is resolved once at start, logged, and written and served in the same place; a
// root the recorder cannot write refuses the recording; a root that holds the node's configuration
// or logs stops the start.
TEST(Archive, RootsAreWhereTheNodeSaysTheyAre) {
    TempDir tmp("e2e_archive_roots");
    const std::string dir = tmp.path();
    const auto input = make_input(dir, 30);
    {
        // "./rec": below the executable's folder, as the media kit reads a relative save path
        const std::string root = fs::path(GBS_MEDIA_BIN).parent_path().string() + "/rec-" + std::to_string(getpid());
        struct Cleanup {
            std::string path;
            ~Cleanup() { fs::remove_all(path); }
        } cleanup{root};
        NodeProcesses p(dir, "", {"--recorder_directory", "./" + fs::path(root).filename().string()});
        ASSERT_TRUE(p.started) << p.node->err();
        EXPECT_NE(p.node->err().find("record root recorder_directory: " + root), std::string::npos) << p.node->err();
        auto pusher = push(p, input, "4");
        ASSERT_TRUE(stream_listed(p)) << p.node->err();
        ASSERT_NE(curl_record_op(p, "OP_START").find(R"("err_code":0)"), std::string::npos);
        ASSERT_TRUE(one_playlist_lists(root + "/" + kStream, 1)) << p.node->err();
        const auto list = files(root + "/" + kStream, ".m3u8")[0];
        const std::string url =
            "http://127.0.0.1:" + std::to_string(p.port) + "/ky/play/" + list.substr(root.size() + 1);
        EXPECT_EQ(command_output("ffmpeg -nostdin -v error -i " + url + " -f null - 2>&1 && echo ok"), "ok\n");
    }
    {
        // a regular file where the root's folder would be: even root cannot make it
        std::ofstream(dir + "/taken") << "x";
        NodeProcesses p(dir, "", {"--recorder_directory", dir + "/taken/rec"});
        ASSERT_TRUE(p.started) << p.node->err();
        auto pusher = push(p, input, "4");
        ASSERT_TRUE(stream_listed(p)) << p.node->err();
        const auto refused = curl_record_op(p, "OP_START");
        EXPECT_NE(refused.find(R"("err_code":2)"), std::string::npos) << refused;
        EXPECT_NE(refused.find("操作失败"), std::string::npos) << refused;
        EXPECT_FALSE(binary_record_op(p, lumenfold::ky::OP_STATUS).is_recording());
    }
    for (const std::string& root : {std::string("/"), dir, dir + "/log/.."}) {
        NodeProcesses p(dir, "", {"--recorder_directory", root});
        EXPECT_NE(p.node->wait_exit(15000), 0) << root;
        EXPECT_NE(p.node->err().find("record root refused, recorder_directory"), std::string::npos) << p.node->err();
    }
    NodeProcesses p(dir, "[protocol]\nmp4_save_path=" + dir + "/config\n");
    EXPECT_NE(p.node->wait_exit(15000), 0);
    EXPECT_NE(p.node->err().find("record root refused, protocol.mp4_save_path"), std::string::npos) << p.node->err();
}

// A graceful stop in the middle of a segment closes every recorder first: every segment on disk is
// listed and reads whole, and the MP4 file carries its final name and plays.
TEST(Archive, GracefulStopListsTheOpenSegmentAndFinishesTheMp4) {
    TempDir tmp("e2e_archive_term");
    const std::string dir = tmp.path();
    const auto input = make_input(dir, 60);
    NodeProcesses p(
        dir, "[protocol]\nenable_ky=1\nky_save_path=" + dir + "/ky\nenable_mp4=1\nmp4_save_path=" + dir + "/mp4\n");
    ASSERT_TRUE(p.started) << p.node->err();
    auto pusher = push(p, input, "4");
    const std::string root = dir + "/ky/" + kStream;
    ASSERT_TRUE(one_playlist_lists(root, 1)) << p.node->err();
    // a segment begun after the listed ones
    ASSERT_TRUE(wait_until(
        [&] {
            size_t listed = 0;
            for (auto& list : files(root, ".m3u8")) listed += parsePlaylist(testutil::readFile(list)).entries.size();
            return files(root, ".ts").size() > listed;
        },
        30000, 100));
    p.node->signal(SIGTERM);
    ASSERT_EQ(p.node->wait_exit(20000), 0) << p.node->err();
    EXPECT_EQ(check_archive(root), files(root, ".ts").size());
    const auto mp4s = files(dir + "/mp4", ".mp4");
    ASSERT_EQ(mp4s.size(), 1u) << p.node->err();
    EXPECT_NE(fs::path(mp4s[0]).filename().string().front(), '.') << mp4s[0];
    EXPECT_EQ(command_output("ffmpeg -nostdin -v error -i " + mp4s[0] + " -f null - 2>&1 && echo ok"), "ok\n");
}

// Under a clock set to just before midnight, the cut after midnight begins a playlist in the new
// date's directory; every entry names a file.
TEST(Archive, MidnightUnderFaketime) {
    TempDir tmp("e2e_archive_midnight");
    const std::string dir = tmp.path();
    const auto input = make_input(dir, 40);
    // the library preloaded into the node itself: the faketime command would stand between the
    // test and the node, and the node would outlive the test's SIGTERM
    std::string faketime;
    for (const auto& arch : std::filesystem::directory_iterator("/usr/lib")) {
        if (std::filesystem::exists(arch.path() / "faketime/libfaketime.so.1")) {
            faketime = (arch.path() / "faketime/libfaketime.so.1").string();
        }
    }
    ASSERT_FALSE(faketime.empty()) << "libfaketime is not installed";
    NodeProcesses p(dir, "[protocol]\nenable_ky=1\nky_save_path=" + dir + "/ky\n", {},
                    {"LD_PRELOAD=" + faketime, "FAKETIME=@2025-06-27 23:59:55", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                     "TZ=UTC"});
    ASSERT_TRUE(p.started) << p.node->err();
    auto pusher = push(p, input, "4");
    EXPECT_EQ(pusher->wait_exit(40000), 0);
    const std::string root = dir + "/ky/" + kStream;
    ASSERT_TRUE(wait_until([&] { return files(root, ".m3u8").size() >= 2; }, 10000, 100)) << p.node->err();
    auto lists = files(root, ".m3u8");
    EXPECT_NE(lists.front().find("/2025-06-27/23-59-5"), std::string::npos) << lists.front();
    EXPECT_NE(lists.back().find("/2025-06-28/00-00-"), std::string::npos) << lists.back();
    check_archive(root);
}

// The record-archive manager on what the recorder wrote for the live stream D_C: the record query
// finds it, the VOD playlist plays through the archive route and the MP4 download holds it whole.
TEST(Archive, ManagerServesWhatTheRecorderWrote) {
    TempDir tmp("e2e_archive_manager");
    const std::string dir = tmp.path();
    const auto input = make_input(dir, 40);
    NodeProcesses p(dir, "[general]\nstreamNoneReaderDelayMS=20000\n", {"--recorder_directory", dir + "/record"});
    ASSERT_TRUE(p.started) << p.node->err();
    const time_t begun = time(nullptr) - 120;
    auto pusher = push(p, input, "4");
    ASSERT_TRUE(stream_listed(p)) << p.node->err();
    ASSERT_NE(curl_record_op(p, "OP_START").find(R"("err_code":0)"), std::string::npos);
    const std::string root = dir + "/record/" + kStream;
    ASSERT_TRUE(one_playlist_lists(root, 3)) << p.node->err();
    EXPECT_EQ(binary_record_op(p, lumenfold::ky::OP_STOP).context().err_code(), 0);
    pusher->wait_exit(30000);
    const std::string list = files(root, ".m3u8")[0];
    const double listed = parsePlaylist(testutil::readFile(list)).extinf_sum;
    const time_t until = time(nullptr) + 120;

    gflags::FlagSaver saver;
    FLAGS_recorder_directory = dir + "/record";
    FLAGS_play_prefix = "/ky/play";
    KyRecord manager;
    ky::record::QueryRecordRequest request;
    request.mutable_query()->set_device_id(kDevice);
    request.mutable_query()->set_channel_id(kChannel);
    request.mutable_query()->set_start_time(FormattedTime(begun, ' ').datetime());
    request.mutable_query()->set_end_time(FormattedTime(until, ' ').datetime());
    ky::record::QueryRecordResponse found;
    manager.query_record(&request, &found);
    ASSERT_EQ(found.record_size(), 1) << found.ShortDebugString();
    EXPECT_EQ(found.record(0).path(), list);
    EXPECT_EQ(found.record(0).duration_s(), int(listed + 1e-6));
    EXPECT_EQ(found.record(0).play_path(), "/ky/play/" + list.substr(dir.size() + std::string("/record/").size()));

    rpc::Server server;
    ASSERT_EQ(server.AddService(new ForwardingRecordService(&manager), rpc::SERVER_OWNS_SERVICE,
                                RecordServiceImpl::mapping("/ky")),
              0);
    ASSERT_EQ(server.AddService(new KyRecordFile(), rpc::SERVER_OWNS_SERVICE, KyRecordFile::mapping("/ky/play")), 0);
    ASSERT_EQ(server.Start(0, nullptr), 0);
    auto compact = [](time_t t) {
        char text[32];
        strftime(text, sizeof(text), "%Y%m%d%H%M%S", std::localtime(&t));
        return std::string(text);
    };
    const std::string range = "?device_id=" + kDevice + "&channel_id=" + kChannel + "&start_time=" + compact(begun) +
                              "&end_time=" + compact(until);
    const std::string base = "'http://127.0.0.1:" + std::to_string(server.listen_port()) + "/ky/record/";
    EXPECT_EQ(command_output("ffmpeg -nostdin -v error -i " + base + "play" + range + "' -f null - 2>&1 && echo ok"),
              "ok\n");
    const std::string mp4 = dir + "/out.mp4";
    EXPECT_EQ(command_output("curl -s -o " + mp4 + " -w '%{http_code}' " + base + "download" + range + "'"), "200");
    EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + mp4), "h264\naac\n");
    EXPECT_NEAR(std::atof(command_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + mp4).c_str()),
                listed, 10);
    server.Stop(0);
    server.Join();
}
