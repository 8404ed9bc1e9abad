// The media host as whole processes: snapshots over the GB media service, with ffmpeg pushing the
// stream and taking the picture.
#include <gtest/gtest.h>

#include <chrono>

#include "node_processes.h"
#include "qv_gbs_media.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/wait.h"

namespace {

using namespace test_support;

const std::string kDevice = "34020000001320000001";
const std::string kChannel = "34020000001310000001";
const std::string kStream = kDevice + "_" + kChannel;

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
    stub.GetSnap(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response;
}

}  // namespace

TEST(MediaHost, GetSnapAnswersAJpegOfTheStreamsHls) {
    TempDir tmp("e2e_snap");
    const std::string dir = tmp.path();
    ASSERT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=640x480:rate=25 -t 60 "
                             "-c:v libx264 -g 25 -pix_fmt yuv420p " +
                             dir + "/in.flv && echo ok"),
              "ok\n");
    NodeProcesses p(dir, "[protocol]\nenable_hls=1\nhls_save_path=" + dir + "/www\n[http]\nrootPath=" + dir +
                             "/www\n[hls]\nsegDur=1\n[ffmpeg]\nlog=" + dir + "/ffmpeg/ffmpeg.log\n");
    ASSERT_TRUE(p.started) << p.node->err();
    ChildProcess pusher({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", dir + "/in.flv", "-c",
                         "copy", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(p.rtmp_port) + "/rtp/" + kStream},
                        dir);
    const std::string playlist = "http://127.0.0.1:" + std::to_string(p.http_port) + "/rtp/" + kStream + "/hls.m3u8";
    ASSERT_TRUE(wait_until([&] { return run_command("curl -sf -o /dev/null " + playlist) == 0; }, 20000));

    // JSON: the picture's bytes in base64.
    const std::string json = p.post("/gbs/getsnap", R"({"snap":{"device_id":")" + kDevice + R"(","channel_id":")" +
                                                        kChannel + R"(","ssrc":"0100000001"}})");
    EXPECT_NE(json.find("\"err_code\":0"), std::string::npos) << json;
    EXPECT_NE(json.find("\"ext\":\"jpeg\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"img\":\"/9j/"), std::string::npos) << json.substr(0, 200);  // FF D8 FF in base64

    // The binary protocol: the whole JPEG.
    const auto binary = binary_snap(p, kDevice, kChannel);
    EXPECT_EQ(binary.context().err_code(), 0) << binary.context().err_msg();
    ASSERT_GT(binary.data().img().size(), 4096u);
    EXPECT_EQ(binary.data().img().substr(0, 3), "\xff\xd8\xff");
    write_text(dir + "/snap.jpg", binary.data().img());
    EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 " + dir + "/snap.jpg"),
              "mjpeg,640\n");

    // Ids are checked before anything runs; a stream without HLS fails with ffmpeg's reason.
    struct Case {
        std::string device, channel;
        int code;
        std::string msg;
    };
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

TEST(MediaHost, RestartServerEndsTheNodeWithinSeconds) {
    TempDir tmp("e2e_restart");
    NodeProcesses p(tmp.path(), "", {"--v", "2"});
    ASSERT_TRUE(p.started) << p.node->err();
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
