// The media host as whole processes: snapshots over the GB media service (ffmpeg pushes the stream
// and takes the picture), and the MP4 download of a download call (SIPp invites, gb-device sends
// the PS, curl downloads, ffprobe reads the file).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/node_processes.h"
#include "qv_gbs_media.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/wait.h"

namespace {

using namespace test_support;
using namespace std::chrono_literals;

const std::string kDevice = "34020000001320000001";
const std::string kChannel = "34020000001310000001";
const std::string kStream = kDevice + "_" + kChannel;

// Asks for a snapshot over RPC and returns the whole response. Failed() covers the call itself,
// while a refusal by the service arrives in context().err_code(), so the error cases below pass
// through here too.
qv::media::SnapResponse binary_snap(const NodeProcesses& p, const std::string& device, const std::string& channel) {
    rpc::Channel channel_;
    rpc::ChannelOptions options;
    options.timeout_ms = 20000;
    EXPECT_EQ(channel_.Init(("127.0.0.1:" + std::to_string(p.port)).c_str(), &options), 0);
    qv::media::GbsMediaService_Stub stub(&channel_);
    qv::media::SnapRequest request;
    request.mutable_snap()->set_device_id(device);
    request.mutable_snap()->set_channel_id(channel);
    qv::media::SnapResponse response;
    rpc::Controller cntl;
    // No completion callback is given and the response is returned on the next lines, so the
    // helper relies on this call blocking until it is done or timed out.
    stub.GetSnap(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response;
}

}  // namespace

TEST(MediaHost, GetSnapAnswersAJpegOfTheStream) {
    // The directory object is declared before the node and the pusher and is therefore destroyed
    // after them, so they do not lose their files while running.
    TempDir tmp("e2e_snap");
    const std::string dir = tmp.path();
    ASSERT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=640x480:rate=25 -t 60 "
                             "-c:v libx264 -g 25 -pix_fmt yuv420p " +
                             dir + "/in.flv && echo ok"),
              "ok\n");
    // HLS files are written into the directory that the HTTP server uses as its root, so the
    // playlist can be fetched by URL. Segments of 1 s match the key frame every 25 frames and let
    // the playlist appear early.
    NodeProcesses p(dir, "[protocol]\nenable_hls=1\nhls_save_path=" + dir + "/www\n[http]\nrootPath=" + dir +
                             "/www\n[hls]\nsegDur=1\n[ffmpeg]\nlog=" + dir + "/ffmpeg/ffmpeg.log\n");
    ASSERT_TRUE(p.started) << p.node->err();
    // -re sends the file at its own speed. Without it the 60 s would be pushed in a burst and the
    // stream could be over before the snapshots are taken.
    ChildProcess pusher({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", dir + "/in.flv", "-c",
                         "copy", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(p.rtmp_port) + "/rtp/" + kStream},
                        dir);
    const std::string playlist = "http://127.0.0.1:" + std::to_string(p.http_port) + "/rtp/" + kStream + "/hls.m3u8";
    // curl -f turns an HTTP error such as 404 into a failing exit status, so 0 means the playlist
    // is being served.
    ASSERT_TRUE(wait_until([&] { return run_command("curl -sf -o /dev/null " + playlist) == 0; }, 20000));

    // JSON: the picture's bytes in base64.
    const std::string json = p.post("/gbs/getsnap", R"({"snap":{"device_id":")" + kDevice + R"(","channel_id":")" +
                                                        kChannel + R"(","ssrc":"0100000001"}})");
    EXPECT_NE(json.find("\"err_code\":0"), std::string::npos) << json;
    EXPECT_NE(json.find("\"ext\":\"jpeg\""), std::string::npos) << json;
    // The bits of FF D8 FF regrouped by six give 63, 61, 35 and 63, which base64 writes as "/9j/".
    // Three bytes fill four characters exactly, so the bytes that follow cannot change them.
    EXPECT_NE(json.find("\"img\":\"/9j/"), std::string::npos) << json.substr(0, 200);  // FF D8 FF in base64

    // The binary protocol: the whole JPEG.
    const auto binary = binary_snap(p, kDevice, kChannel);
    EXPECT_EQ(binary.context().err_code(), 0) << binary.context().err_msg();
    ASSERT_GT(binary.data().img().size(), 4096u);
    EXPECT_EQ(binary.data().img().substr(0, 3), "\xff\xd8\xff");
    // ffprobe decides whether the bytes are a complete picture. A width of 640, as in the source,
    // shows that it was not scaled.
    write_text(dir + "/snap.jpg", binary.data().img());
    EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 " + dir + "/snap.jpg"),
              "mjpeg,640\n");

    // Ids are checked before anything runs; a stream without HLS fails with ffmpeg's reason.
    struct Case {
        std::string device, channel;
        int code;
        std::string msg;
    };
    // The first three rows break the form of an id: empty, path characters, a space. The last id
    // is well formed, so it gets as far as the attempt and fails with 2, not 4.
    const Case cases[] = {
        {"", kChannel, 4, "参数错误"},
        {kDevice, "../../x", 4, "参数错误"},
        {kDevice, "a b", 4, "参数错误"},
        {kDevice, "34020000001310000099", 2, "操作失败"},
    };
    for (const auto& c : cases) {
        const auto answer = binary_snap(p, c.device, c.channel);
        EXPECT_EQ(answer.context().err_code(), c.code) << c.channel;
        EXPECT_EQ(answer.context().err_msg(), c.msg) << c.channel;
        EXPECT_TRUE(answer.data().img().empty());
    }
}

// An ordinary camera (H.264 and G.711 A-law) with the default configuration: GetSnap answers a
// picture within its time-out, and each snapshot's ffmpeg log goes once it has been read.
TEST(MediaHost, GetSnapOfACameraWithG711InTheDefaultConfiguration) {
    TempDir tmp("e2e_snap_g711");
    const std::string dir = tmp.path();
    NodeProcesses p(
        dir, "[rtp_proxy]\nport_range=" + private_rtp_port_range() + "\n[ffmpeg]\nlog=" + dir + "/ffmpeg/ffmpeg.log\n");
    ASSERT_TRUE(p.started) << p.node->err();
    const std::string opened = command_output("curl -s 'http://127.0.0.1:" + std::to_string(p.http_port) +
                                              "/index/api/openRtpServer?port=0&tcp_mode=0&stream_id=" + kStream + "'");
    std::smatch m;
    // The match points into the text of opened, which therefore has to live as long as m is used.
    // The API puts spaces around the colon, hence the pattern. Port 0 in the request leaves the
    // choice to the node.
    ASSERT_TRUE(std::regex_search(opened, m, std::regex("\"port\" : (\\d+)"))) << opened;
    // The port was opened through the HTTP API under the camera's stream name, so this camera
    // needs no SIP call.
    ChildProcess device({GB_DEVICE_BIN, "--generate", "640x480@25:120", "--port", m[1].str()}, dir);
    const std::string listed = p.post("/gbs/media", R"({"param":{"schema":"rtsp","app":"rtp","stream":")" + kStream +
                                                        R"(","wait_ready_ms":"10000"}})");
    // PCMA in the list proves that the sound track was recognised. Without this check the
    // snapshots might be taken of a stream with video alone.
    ASSERT_NE(listed.find("\"codec_id_name\":\"PCMA\""), std::string::npos) << listed;

    // The second round shows that a snapshot still works after the first one's log has been
    // cleared away.
    for (int i = 0; i < 2; ++i) {
        const auto snap = binary_snap(p, kDevice, kChannel);
        EXPECT_EQ(snap.context().err_code(), 0) << snap.context().err_msg();
        EXPECT_EQ(snap.data().img().substr(0, 3), "\xff\xd8\xff");
    }
    size_t logs = 0;
    // The iterator throws on a missing directory, so it is created in case it is not there. An
    // existing one is left as it is, with any logs in it.
    std::filesystem::create_directories(dir + "/ffmpeg");
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir + "/ffmpeg")) ++logs;
    EXPECT_EQ(logs, 0u);
}

TEST(MediaHost, DownloadDuringTheRecordingEndsTheCallAndGetsTheWholeFile) {
    TempDir tmp("e2e_download");
    const std::string dir = tmp.path();
    // The two codecs chosen here, H.264 and A-law at 8 kHz mono, are looked for again in the
    // downloaded file, so a lost track would be noticed.
    ASSERT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i "
                             "sine=frequency=440:sample_rate=8000 -t 60 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p "
                             "-c:a pcm_alaw -ar 8000 -ac 1 " +
                             dir + "/in.mkv && echo ok"),
              "ok\n");
    // Recordings go below the mp4 folder, and a URL path such as /record/... maps to the same path
    // under it. The checks on disk further down rest on this.
    NodeProcesses p(dir, "[rtp_proxy]\ntimeoutSec=5\nport_range=" + private_rtp_port_range() +
                             "\n[protocol]\nmp4_save_path=" + dir + "/mp4\n");
    ASSERT_TRUE(p.started) << p.node->err();

    // SIPp as the signalling service invites the download and logs the offered port.
    ChildProcess sipp({"sipp",
                       "127.0.0.1:" + std::to_string(p.sip_port),
                       "-sf",
                       std::string(SOURCE_DIR) + "/tests/e2e/sipp/download.xml",
                       "-t",
                       "u1",
                       "-i",
                       "127.0.0.1",
                       "-p",
                       std::to_string(free_port(SOCK_DGRAM)),
                       "-m",
                       "1",
                       "-timeout",
                       "120s",
                       "-timeout_error",
                       "-trace_logs",
                       "-log_file",
                       dir + "/sipp.log",
                       "-trace_err",
                       "-error_file",
                       dir + "/sipp.err"},
                      dir);
    std::smatch m;
    // A match keeps iterators into the searched string, so log has to live outside the lambda:
    // m[1] is read after the wait has ended.
    std::string log;
    ASSERT_TRUE(wait_until(
        [&] {
            log = read_text(dir + "/sipp.log");
            return std::regex_search(log, m, std::regex("rtp-port=(\\d+);"));
        },
        10000))
        << read_text(dir + "/sipp.err") << sipp.err();
    // This SSRC is also part of the stream name that is looked up next.
    ChildProcess device({GB_DEVICE_BIN, "--input", dir + "/in.mkv", "--port", m[1].str(), "--ssrc", "1100000001"}, dir);

    // The stream lists the file being recorded under its final name.
    const std::string stream = kStream + "_1100000001_1";
    std::string record_path;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string body = p.post("/gbs/media", R"({"param":{"schema":"rtmp","app":"rtp","stream":")" +
                                                              stream + R"(","wait_ready_ms":"5000"}})");
            std::smatch r;
            // The pattern needs at least one character, so an empty recordPath keeps the loop
            // polling. The match is copied out before body goes away.
            if (std::regex_search(body, r, std::regex("\"recordPath\":\"([^\"]+)\""))) record_path = r[1];
            return !record_path.empty();
        },
        20000));
    // Splits the listed path at its last slash: record/rtp/S/D/x.mp4 gives the folder
    // record/rtp/S/D/ below mp4 and the name x.mp4.
    const std::string day_dir = dir + "/mp4/" + record_path.substr(0, record_path.rfind('/') + 1);
    const std::string name = record_path.substr(record_path.rfind('/') + 1);
    // Searching backwards from position 0 can match at the very start only, so this is a test for
    // the prefix.
    EXPECT_EQ(record_path.rfind("record/rtp/" + stream + "/", 0), 0u) << record_path;
    // While it is being recorded, the file lies on disk under its final name with a dot in front.
    EXPECT_TRUE(std::filesystem::exists(day_dir + "." + name));
    // Gives the recording time to grow, as the duration checked at the end has to exceed 2 s.
    std::this_thread::sleep_for(3s);

    // The download ends the call (SIPp gets its BYE) and answers the finished file.
    const std::string url = "http://127.0.0.1:" + std::to_string(p.http_port) + "/" + record_path;
    // The headers go to standard output and the body to the file, so one request serves both
    // checks.
    const std::string head = command_output("curl -s -m 30 -D - -o " + dir + "/dl.mp4 '" + url + "'");
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"" + name + "\""), std::string::npos) << head;
    // SIPp was started for a single call and reports a time-out as an error, so exit status 0
    // means that the scenario ran to its end.
    EXPECT_EQ(sipp.wait_exit(10000), 0) << read_text(dir + "/sipp.err");
    EXPECT_FALSE(std::filesystem::exists(day_dir + "." + name));
    const std::string probe = command_output(
        "ffprobe -v error -show_entries stream=codec_name:format=duration -of "
        "csv=p=0 " +
        dir + "/dl.mp4");
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pcm_alaw"), std::string::npos) << probe;
    // -xerror stops at the first error, and 2>&1 puts any message into the compared text, so a
    // single damaged frame makes the result differ from "ok".
    EXPECT_EQ(command_output("ffmpeg -nostdin -v error -xerror -i " + dir + "/dl.mp4 -f null - 2>&1 && echo ok"),
              "ok\n");
    // The duration is the last line. For "h264\npcm_alaw\n5.2\n", 18 characters, the search starts
    // at 16, before the closing newline, finds the newline at 13 and reads the number from 14.
    const double seconds = std::stod(probe.substr(probe.rfind('\n', probe.size() - 2) + 1));
    EXPECT_GT(seconds, 2.0) << probe;

    // After the call the file is plain, with byte ranges; ".." stays below the root; 10 s after the
    // call's end its folder is gone.
    EXPECT_EQ(command_output("curl -s -r 0-99 -o /dev/null -w '%{http_code} %{size_download}' '" + url + "'"),
              "206 100");
    const std::string host = "http://127.0.0.1:" + std::to_string(p.http_port);
    // Without --path-as-is curl would resolve the ".." itself and the server would not see them.
    const std::string escape = command_output("curl -s --path-as-is '" + host + "/record/../../../../etc/passwd.mp4'");
    EXPECT_EQ(escape.find("root:"), std::string::npos);
    EXPECT_EQ(command_output("curl -s -o /dev/null -w '%{http_code}' '" + host + "/record/rtp/" + stream +
                             "/2025-01-01/none.mp4'"),
              "404");
    // A name from the URL cannot break out of its header.
    write_text(dir + "/mp4/record/x\"y\r\nInjected: 1.mp4", "data");
    // %22 is a quotation mark and %0D%0A a line break. The expected header shows the mark escaped
    // with a backslash and the line break dropped, so the name stays on one line.
    const std::string odd =
        command_output("curl -s -D - -o /dev/null '" + host + "/record/x%22y%0D%0AInjected:%201.mp4'");
    EXPECT_NE(odd.find("Content-Disposition: attachment; filename=\"x\\\"yInjected: 1.mp4\"\r\n"), std::string::npos)
        << odd;
    EXPECT_EQ(odd.find("\r\nInjected"), std::string::npos) << odd;
    const std::string stream_dir = dir + "/mp4/record/rtp/" + stream;
    // This check comes last because the range request above still needs the file. 15 s leave some
    // room beyond the 10 s.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(stream_dir); }, 15000));
}

TEST(MediaHost, RestartServerEndsTheNodeWithinSeconds) {
    TempDir tmp("e2e_restart");
    NodeProcesses p(tmp.path(), "", {"--v", "2"});
    ASSERT_TRUE(p.started) << p.node->err();
    // The clock starts before the request, so the limit below is a little stricter than the wait
    // for the exit, which begins after the answer.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(command_output("curl -s 'http://127.0.0.1:" + std::to_string(p.http_port) +
                             "/index/api/restartServer' | jq -r .msg"),
              "服务器将在一秒后自动重启\n");
    // A second later the shutdown begins; three seconds after that the process is gone at the latest.
    EXPECT_EQ(p.node->wait_exit(4500), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(4500));
    // What the node logged up to its end is in its files.
    EXPECT_NE(command_output("cat " + tmp.path() + "/log/*.log").find("/index/api/restartServer"), std::string::npos);
}
