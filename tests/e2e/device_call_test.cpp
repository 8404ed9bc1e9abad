// Device calls as whole processes: the platform stand-in, the node, a SIP peer as the signalling
// service, gb-device as the camera and ffprobe as the player.
#include <signal.h>

#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>

#include "support/node_processes.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/net.h"
#include "support/sip_client.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// The path comes from a macro set when the tests are built, so the file does not compile without
// it.
const std::string kDevice = GB_DEVICE_BIN;
// Device and channel id joined by an underscore make the node's stream name. These constants
// therefore also fix the URLs and the JSON text the tests look for.
const std::string kDeviceId = "34020000001320000001";
const std::string kChannelId = "34020000001310000001";
const std::string kFfmpeg = "/usr/bin/ffmpeg";

// A stream without readers ends after 3 s, one without data after 3 s.
struct Processes : NodeProcesses {
    // ini_extra is appended while the [rtp_proxy] section is still open, so it has to start with a
    // section header of its own. Otherwise its keys would be read as RTP settings.
    explicit Processes(const std::string& dir_, const std::string& ini_extra = "")
        : NodeProcesses(dir_, "[general]\nstreamNoneReaderDelayMS=3000\n[rtp_proxy]\ntimeoutSec=3\nport_range=" +
                                  private_rtp_port_range() + "\n" + ini_extra) {}
};

// Runs cond on the calling thread about every 100 ms until it holds or the limit has passed, and
// returns whether it held. The clock is read between calls only, so a cond that blocks, such as an
// HTTP request, can stretch the wait beyond the limit.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    // The last check counts a condition that came true during the final sleep, and it makes a
    // limit of zero still test once.
    return cond();
}

// The order of steps carries this test: the list request goes out first, then the INVITE, then a
// player, and the device last. Each one has to cope with a stream that does not exist yet.
TEST(DeviceCall, LiveCallPlaysListsAndEndsWithoutReaders) {
    const std::string dir = make_temp_dir("e2e_device_call_live");
    // The echo runs only when ffmpeg exits with 0, so comparing with "ok" checks the exit status
    // through the output. At 25 frames a second, -g 25 puts a key frame at least once a second, so
    // a late reader can soon start decoding.
    ASSERT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 "
                          "-g 25 -pix_fmt yuv420p -t 60 " + dir + "/in.mp4 && echo ok"),
              "ok\n");
    Processes p(dir);
    ASSERT_TRUE(p.started) << p.node->err();
    const std::string stream = kDeviceId + "_" + kChannelId;

    // A player's list request waits for the stream that is only now being invited.
    auto listed = std::async(std::launch::async, [&] {
        // This request may block for 20 s, so it needs its own thread while the test places the
        // call. It captures p and stream by reference. That holds even when an ASSERT returns
        // early, because the future of std::async waits for its thread when destroyed, and it is
        // destroyed before both of them.
        return p.post("/gbs/media", R"({"param":{"schema":"rtmp","app":"rtp","stream":")" + stream +
                                        R"(","wait_ready_ms":"20000"}})");
    });
    // The same question without wait_ready_ms: err_code 9 shows that the stream is absent before
    // the INVITE, so the waiting request cannot have been answered by an old one.
    const std::string nothing = p.post("/gbs/media", R"({"param":{"schema":"rtmp","app":"rtp","stream":")" + stream +
                                                       R"("}})");
    EXPECT_NE(nothing.find("\"err_code\":9"), std::string::npos) << nothing;

    SipClient c(p.sip_port);
    // The SSRC after the channel id in Subject has to equal the --ssrc given to the device below.
    // Stream-ID holds type, device and channel, and the last two reappear in the stream name.
    c.send(invite(c, "e2e-live", "Subject: " + kChannelId + ":0100000001,34020000002000000001:0\r\nStream-ID: stream:" +
                                     kDeviceId + ":" + kChannelId + "\r\n"));
    const std::string ok = c.wait_for("SIP/2.0 200", 5s);
    ASSERT_FALSE(ok.empty()) << p.node->err();
    EXPECT_NE(ok.find("c=IN IP4 127.0.0.2\r\n"), std::string::npos) << ok;
    // The To tag from the 200 ties the ACK to the dialog that the node has just created.
    c.send(in_dialog(c, "ACK", 1, "e2e-live", to_tag(ok)));
    // A player waiting for the stream holds it from its start until the load report has been seen,
    // so the call outlives a report period.
    auto player = std::make_unique<ChildProcess>(
        std::vector<std::string>{kFfmpeg, "-nostdin", "-loglevel", "error", "-i",
                                 "rtmp://127.0.0.1:" + std::to_string(p.rtmp_port) + "/rtp/" + stream, "-f", "null", "-"},
        dir);

    // The device can start only after the 200, because its target port is read from that answer's
    // SDP.
    ChildProcess device({kDevice, "--input", dir + "/in.mp4", "--port", std::to_string(media_port(ok)), "--ssrc",
                         "0100000001"},
                        dir);
    // 25 s is longer than the 20 s the request asks the node to wait. A request that runs into its
    // own limit therefore still yields an answer to print, not a future that is not ready.
    ASSERT_EQ(listed.wait_for(25s), std::future_status::ready);
    const std::string answer = listed.get();
    EXPECT_NE(answer.find("\"err_code\":0"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"stream\":\"" + stream + "\""), std::string::npos) << answer;

    // Plays over RTSP, RTMP and HTTP-FLV.
    for (const std::string& url : {"rtsp://127.0.0.1:" + std::to_string(p.rtsp_port) + "/rtp/" + stream,
                                  "rtmp://127.0.0.1:" + std::to_string(p.rtmp_port) + "/rtp/" + stream,
                                  "http://127.0.0.1:" + std::to_string(p.http_port) + "/rtp/" + stream + ".live.flv"}) {
        // The timeout bounds each probe: a URL that delivers nothing ends in text without "h264"
        // and fails the check below instead of hanging the test.
        const std::string probe = command_output("timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries "
                                              "stream=codec_name -of csv=p=0 '" + url + "'");
        EXPECT_NE(probe.find("h264"), std::string::npos) << url << ": " << probe;
    }

    // The HTTP API is installed and lists the call's receive port.
    const std::string servers = command_output("curl -s 'http://127.0.0.1:" + std::to_string(p.http_port) +
                                               "/index/api/listRtpServer' | jq -c '.data[]'");
    // jq -c prints each array element on one line without spaces, so the expected text has none
    // either, and the keys have to stand in this order.
    EXPECT_NE(servers.find("{\"port\":" + std::to_string(media_port(ok)) + ",\"stream_id\":\"" + stream + "\"}"),
              std::string::npos)
        << servers;

    // The call is listed, and the load report reaches the ZSet stand-in.
    const std::string access = p.post("/gbs/access_media", "{}");
    EXPECT_NE(access.find("\"channel_id\":\"" + kChannelId + "\""), std::string::npos) << access;
    // One device call: the node's load is 1.
    EXPECT_TRUE(wait_until([&] { return p.sim_requests().find("\"score\":1") != std::string::npos; }, 12s))
        << p.sim_requests();
    EXPECT_NE(p.sim_requests().find("\"key\":\"gbs_media\""), std::string::npos);
    // With the player gone the last reader has left, as the probes have already ended. The
    // no-reader delay of 3000 ms starts to count, well inside the 20 s allowed for the BYE.
    player.reset();

    // No reader for the configured delay: the node ends the call with a BYE.
    const std::string bye = c.wait_for("BYE ", 20s);
    ASSERT_FALSE(bye.empty()) << p.node->err();
    EXPECT_NE(bye.find("Call-ID: e2e-live"), std::string::npos);
    // The 200 lets the node complete its BYE transaction.
    c.answer_ok(bye);
}

// CloseStreams closes the stream's sources; their unregistration ends the call, whichever protocols
// the stream has.
void close_streams_ends_call(const std::string& name, const std::string& ini_extra, const std::string& schema) {
    // Two tests share this body. The name keeps their directories apart, and schema has to be a
    // protocol that ini_extra leaves switched on, since the stream is looked up under it.
    const std::string dir = make_temp_dir(name);
    ASSERT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 "
                          "-g 25 -pix_fmt yuv420p -t 60 " + dir + "/in.mp4 && echo ok"),
              "ok\n");
    Processes p(dir, ini_extra);
    ASSERT_TRUE(p.started) << p.node->err();

    // A player asking for a missing GB stream makes the node ask the device service for the camera.
    const std::string missing = kDeviceId + "_34020000001310000009";
    command_output("timeout 5 ffprobe -v error -rtsp_transport tcp 'rtsp://127.0.0.1:" + std::to_string(p.rtsp_port) +
                "/rtp/" + missing + "' 2>&1");
    EXPECT_TRUE(wait_until([&] { return p.sim_requests().find("34020000001310000009") != std::string::npos; }, 5s))
        << p.sim_requests();

    SipClient c(p.sip_port);
    // The mode names the node's side of the TCP connection: with passive the node waits on the
    // offered port and the device connects to it.
    c.send(invite(c, "e2e-tcp", "Subject: " + kChannelId + ":0100000002,34020000002000000001:0\r\nStream-ID: stream:" +
                                    kDeviceId + ":" + kChannelId + "\r\nTransport: TCP\r\nTransportMode: passive\r\n"));
    const std::string ok = c.wait_for("SIP/2.0 200", 5s);
    ASSERT_FALSE(ok.empty());
    // The transport in the SDP's media line shows that the Transport header was followed.
    EXPECT_NE(ok.find("TCP/RTP/AVP"), std::string::npos);
    c.send(in_dialog(c, "ACK", 1, "e2e-tcp", to_tag(ok)));
    ChildProcess device({kDevice, "--input", dir + "/in.mp4", "--port", std::to_string(media_port(ok)), "--ssrc",
                         "0100000002", "--transport", "tcp-passive"},
                        dir);
    const std::string stream = kDeviceId + "_" + kChannelId;
    // The stream has to be up before it is closed, otherwise close_streams would have nothing to
    // hit and the count below would be 0.
    const std::string listed = p.post("/gbs/media", R"({"param":{"schema":")" + schema +
                                                      R"(","app":"rtp","stream":")" + stream +
                                                      R"(","wait_ready_ms":"15000"}})");
    ASSERT_NE(listed.find("\"stream\":\"" + stream + "\""), std::string::npos) << listed;

    const std::string closed = p.post("/gbs/close_streams", R"({"app":"rtp","stream":")" + stream + R"(","force":true})");
    // Two checks are needed: an error answer without the key would pass the second one alone. A
    // count such as 10 passes too, since the digit after the colon is then 1, not 0.
    EXPECT_NE(closed.find("\"count_hit\""), std::string::npos) << closed;
    EXPECT_EQ(closed.find("\"count_hit\":0"), std::string::npos) << closed;
    const std::string bye = c.wait_for("BYE ", 10s);
    ASSERT_FALSE(bye.empty()) << p.node->err();
    EXPECT_NE(bye.find("Call-ID: e2e-tcp"), std::string::npos);
    c.answer_ok(bye);
}

TEST(DeviceCall, CloseStreamsAndMissingCamera) { close_streams_ends_call("e2e_device_call_close", "", "rtmp"); }

TEST(DeviceCall, CloseStreamsWithRtmpOff) {
    // With RTMP off the stream has no source under rtmp, so the shared body has to ask for rtsp.
    close_streams_ends_call("e2e_device_call_close_nortmp", "[protocol]\nenable_rtmp=0\n", "rtsp");
}

// Returns the raw JSON of a list request for the RTMP side of a stream. Callers read err_code 0 as
// present and 9 as absent. The wait goes out as a JSON string, so 15000 becomes "15000"; with 0
// the callers can poll without each request waiting.
std::string media_list(const Processes& p, const std::string& stream, int wait_ms) {
    return p.post("/gbs/media", R"({"param":{"schema":"rtmp","app":"rtp","stream":")" + stream +
                                    R"(","wait_ready_ms":")" + std::to_string(wait_ms) + R"("}})");
}

// Both calls run over one SIP client. They differ in Call-ID, SSRC and channel, so what is left of
// the first cannot satisfy the checks on the second.
TEST(DeviceCall, DeviceByeAndRtpTimeoutEndTheStream) {
    const std::string dir = make_temp_dir("e2e_device_call_end");
    ASSERT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 "
                          "-g 25 -pix_fmt yuv420p -t 60 " + dir + "/in.mp4 && echo ok"),
              "ok\n");
    Processes p(dir);
    ASSERT_TRUE(p.started) << p.node->err();
    SipClient c(p.sip_port);

    // UDP call ended by the device's BYE: the port closes and the stream leaves.
    const std::string udp_stream = kDeviceId + "_" + kChannelId;
    c.send(invite(c, "e2e-udp", "Subject: " + kChannelId + ":0100000003,x:0\r\nStream-ID: stream:" + kDeviceId + ":" +
                                    kChannelId + "\r\n"));
    const std::string ok = c.wait_for("SIP/2.0 200", 5s);
    ASSERT_FALSE(ok.empty());
    c.send(in_dialog(c, "ACK", 1, "e2e-udp", to_tag(ok)));
    ChildProcess udp_device({kDevice, "--input", dir + "/in.mp4", "--port", std::to_string(media_port(ok)), "--ssrc",
                             "0100000003"},
                            dir);
    ASSERT_NE(media_list(p, udp_stream, 15000).find("\"err_code\":0"), std::string::npos);
    // The sequence number rises to 2 because SIP wants a new request in a dialog to be numbered
    // higher than the one before. The test leaves udp_device running, so the stream is to end by
    // this BYE and not because the sender was stopped.
    c.send(in_dialog(c, "BYE", 2, "e2e-udp", to_tag(ok)));
    ASSERT_FALSE(c.wait_for("SIP/2.0 200", 5s).empty());
    EXPECT_TRUE(wait_until([&] { return media_list(p, udp_stream, 0).find("\"err_code\":9") != std::string::npos; }, 10s));

    // TCP active: the node connects to the device's address from the ACK; when the device stops
    // sending, the RTP time-out makes the node send BYE.
    const std::string channel = "34020000001310000002";
    // The device listens before it is invited, so its start never eats into the RTP time-out.
    const int device_port = free_port();
    // Here tcp-active again names the node's side, so the device is the one that listens. Holding
    // it in a pointer lets the test stop it in the middle of the call.
    auto device = std::make_unique<ChildProcess>(
        std::vector<std::string>{kDevice, "--input", dir + "/in.mp4", "--port", std::to_string(device_port), "--ssrc",
                                 "0100000004", "--transport", "tcp-active"},
        dir);
    ASSERT_TRUE(device->wait_for_text("listening on", 10000)) << device->err();
    c.send(invite(c, "e2e-active", "Subject: " + channel + ":0100000004,x:0\r\nStream-ID: stream:" + kDeviceId + ":" +
                                       channel + "\r\nTransport: TCP\r\nTransportMode: active\r\n"));
    const std::string ok2 = c.wait_for("SIP/2.0 200", 5s);
    ASSERT_FALSE(ok2.empty());
    EXPECT_NE(ok2.find("a=setup:active"), std::string::npos);
    // The media line tells the node which port to connect to. The device's a=setup:passive is the
    // counterpart of the a=setup:active in the node's answer.
    const std::string sdp = "v=0\r\no=" + channel + " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=video " + std::to_string(device_port) + " TCP/RTP/AVP 96\r\na=setup:passive\r\n";
    std::string ack = in_dialog(c, "ACK", 1, "e2e-active", to_tag(ok2));
    // "Content-Length: 0" is 17 characters long and is swapped for the type and real length of the
    // SDP, which is then sent after the header. The text must be present in the ACK: with npos as
    // the position, replace throws.
    ack.replace(ack.find("Content-Length: 0"), 17,
                "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()));
    c.send(ack + sdp);
    const std::string active_stream = kDeviceId + "_" + channel;
    // The stream is confirmed first, so the BYE further down ends a call that had been receiving
    // media.
    ASSERT_NE(media_list(p, active_stream, 15000).find("\"err_code\":0"), std::string::npos) << device->err();
    // Stopping the device starts the silence. The node gives up after timeoutSec, 3 s here, and 15
    // s are allowed for its BYE.
    device.reset();
    const std::string bye = c.wait_for("BYE ", 15s);
    ASSERT_FALSE(bye.empty()) << p.node->err();
    EXPECT_NE(bye.find("Call-ID: e2e-active"), std::string::npos);
    c.answer_ok(bye);
}

// Two nodes on one host share one RTP port range: each is handed a port the other does not hold,
// and each plays its camera.
TEST(DeviceCall, TwoNodesOnOnePortRangeOfferPortsOfTheirOwn) {
    const std::string dir = make_temp_dir("e2e_device_call_two_nodes");
    ASSERT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 "
                             "-g 25 -pix_fmt yuv420p -t 30 " +
                             dir + "/in.mp4 && echo ok"),
              "ok\n");
    // Each node gets a directory of its own, below the one holding the clip that both devices
    // read.
    command_output("mkdir -p " + dir + "/a " + dir + "/b");
    Processes a(dir + "/a"), b(dir + "/b");
    ASSERT_TRUE(a.started) << a.node->err();
    ASSERT_TRUE(b.started) << b.node->err();
    const std::string stream = kDeviceId + "_" + kChannelId;
    std::vector<int> ports;
    // Clients and devices are kept outside the loop so that the first call stays open while the
    // second node picks its port. The pointers also keep each client at a fixed address while the
    // vector grows.
    std::vector<std::unique_ptr<SipClient>> clients;
    std::vector<std::unique_ptr<ChildProcess>> devices;
    for (Processes* node : {&a, &b}) {
        // ports grows at the end of each round, so its size serves as the index. The rounds get
        // the ids e2e-two-0 and e2e-two-1 and the SSRCs 0100000010 and 0100000011.
        const std::string id = "e2e-two-" + std::to_string(ports.size());
        const std::string ssrc = "010000001" + std::to_string(ports.size());
        clients.push_back(std::make_unique<SipClient>(node->sip_port));
        auto& c = *clients.back();
        c.send(invite(c, id,
                      "Subject: " + kChannelId + ":" + ssrc + ",x:0\r\nStream-ID: stream:" + kDeviceId + ":" +
                          kChannelId + "\r\n"));
        const std::string ok = c.wait_for("SIP/2.0 200", 5s);
        ASSERT_FALSE(ok.empty()) << node->node->err();
        c.send(in_dialog(c, "ACK", 1, id, to_tag(ok)));
        ports.push_back(media_port(ok));
        devices.push_back(
            std::make_unique<ChildProcess>(std::vector<std::string>{kDevice, "--input", dir + "/in.mp4", "--port",
                                                                    std::to_string(ports.back()), "--ssrc", ssrc},
                                           dir));
    }
    // Both entries exist, because a round that gets no answer leaves the test through its ASSERT.
    EXPECT_NE(ports[0], ports[1]);
    // The stream has the same name on both nodes, so which camera is meant depends on the node
    // that is asked.
    for (Processes* node : {&a, &b}) {
        EXPECT_NE(media_list(*node, stream, 15000).find("\"err_code\":0"), std::string::npos) << node->node->err();
    }
}

TEST(DeviceCall, PlaybackAndDownloadStreamIds) {
    const std::string dir = make_temp_dir("e2e_device_call_history");
    ASSERT_EQ(command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -c:v libx264 "
                          "-g 25 -pix_fmt yuv420p -t 30 " + dir + "/in.mp4 && echo ok"),
              "ok\n");
    Processes p(dir);
    ASSERT_TRUE(p.started) << p.node->err();
    SipClient c(p.sip_port);
    struct Case {
        const char* type;
        const char* ssrc;
        const char* suffix;
    } cases[] = {{"playback", "1100000001", ""}, {"download", "1100000002", "_1"}};
    // The devices outlive the loop so that both calls still receive data when the call list is
    // read. Without data a call would end after 3 s.
    std::vector<std::unique_ptr<ChildProcess>> devices;
    for (const auto& k : cases) {
        const std::string id = std::string("e2e-") + k.type;
        // For recorded material Stream-ID has a fourth part, the SSRC, which keeps several calls
        // to one channel apart.
        c.send(invite(c, id, "Subject: " + kChannelId + ":" + k.ssrc + ",x:0\r\nStream-ID: " + k.type + ":" +
                                 kDeviceId + ":" + kChannelId + ":" + k.ssrc +
                                 "\r\nPlayback-Start: 2025-06-27 08:00:00\r\nPlayback-End: 2025-06-27 09:00:00\r\n"));
        const std::string ok = c.wait_for("SIP/2.0 200", 5s);
        ASSERT_FALSE(ok.empty()) << k.type;
        // The first letter is enough to tell the two cases apart: the session name has to be
        // Playback for "playback" and Download for "download".
        EXPECT_NE(ok.find(std::string("s=") + (k.type[0] == 'p' ? "Playback" : "Download")), std::string::npos) << ok;
        c.send(in_dialog(c, "ACK", 1, id, to_tag(ok)));
        devices.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{kDevice, "--input", dir + "/in.mp4", "--port", std::to_string(media_port(ok)),
                                     "--ssrc", k.ssrc},
            dir));
        // Unlike a live stream, the name includes the SSRC: the first case ends in _1100000001,
        // the second in _1100000002_1.
        const std::string stream = kDeviceId + "_" + kChannelId + "_" + k.ssrc + k.suffix;
        const std::string listed = media_list(p, stream, 15000);
        EXPECT_NE(listed.find("\"stream\":\"" + stream + "\""), std::string::npos) << listed;
    }
    // One answer has to show both calls: the SSRC belongs to the playback, the download flag to
    // the second case.
    const std::string access = p.post("/gbs/access_media", "{}");
    EXPECT_NE(access.find("\"ssrc\":\"1100000001\""), std::string::npos) << access;
    EXPECT_NE(access.find("\"download\":true"), std::string::npos) << access;
}

}  // namespace
