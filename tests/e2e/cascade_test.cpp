// The cascade as whole processes: an archive made by ffmpeg below the node's record directory and
// served by its archive route, platform-sim as the platform's GB service (status reports, record
// queries), SIPp and a SIP peer as the upper platform, ps-receiver as its RTP receiver, ffprobe.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "FrameDigest.h"
#include "TestUtil.h"
#include "support/node_processes.h"
#include "support/archive.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/net.h"
#include "support/sip_client.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
namespace fs = std::filesystem;

const std::string kDevice = "34020000001320000001";
const std::string kChannel = "34020000001310000001";
const std::string kStream = kDevice + "_" + kChannel;

// 30 s of H.264 (a key frame every 2 s) and AAC cut into three 10 s segments, laid out as the
// archive lays out a recording that began at t0 (local time).
struct Archive {
    Archive(const std::string& dir, const std::string& record_dir, time_t start) : t0(start) {
        const auto recording = make_archive_recording(dir, record_dir, kStream, t0, 30);
        EXPECT_EQ(recording.segments, 3);
        play_path = "/ky/play" + recording.play_path;
        const std::string in = recording.source;
        for (auto& frame : testutil::readFrames(in)) {
            if (frame->getTrackType() == mediakit::TrackVideo) {
                video[gbdevice::frameDigest(*frame)].insert(int64_t(frame->dts()));
                video_frames++;
            }
        }
    }
    // The QueryRecordResponse (JSON) platform-sim answers with.
    std::string records(int node_port) const {
        return R"({"record":[{"play_url":"http://127.0.0.1:)" + std::to_string(node_port) + play_path + R"("}]})";
    }
    time_t t0;
    std::string play_path;
    // digest -> dts in the archive (ms); a picture that repeats has several
    std::map<uint64_t, std::set<int64_t>> video;
    // The dts of a digest, -1 when unknown or not one
    int64_t dts_of(uint64_t digest) const {
        auto it = video.find(digest);
        return it == video.end() || it->second.size() != 1 ? -1 : *it->second.begin();
    }
    size_t video_frames = 0;
};

// One received frame.
struct Received {
    char track;
    int64_t dts;
    uint64_t digest;
    int64_t arrival;
};

// ps-receiver as a child process.
struct Receiver {
    Receiver(const std::string& dir, const std::string& name, const std::vector<std::string>& mode)
        : digests(dir + "/" + name + ".dig"), ps(dir + "/" + name + ".ps") {
        std::vector<std::string> argv = {PS_RECEIVER_BIN};
        argv.insert(argv.end(), mode.begin(), mode.end());
        argv.insert(argv.end(), {"--out", ps, "--digest-out", digests});
        proc = std::make_unique<ChildProcess>(argv, dir);
        std::smatch m;
        if (proc->wait_for_text("listening on ", 5000)) {
            const std::string out = proc->out();
            if (std::regex_search(out, m, std::regex("listening on (\\d+)"))) port = std::stoi(m[1]);
        }
    }
    std::vector<Received> frames() const {
        std::vector<Received> out;
        std::ifstream in(digests);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            Received r{};
            s >> r.track >> r.dts >> std::hex >> r.digest >> std::dec >> r.arrival;
            if (s) out.push_back(r);
        }
        return out;
    }
    size_t video_count() const {
        size_t n = 0;
        for (auto& f : frames()) n += f.track == 'v';
        return n;
    }
    // Received pictures whose digest is not one of known.
    size_t video_not_in(const std::set<uint64_t>& known) const {
        size_t n = 0;
        for (auto& f : frames()) n += f.track == 'v' && known.count(f.digest) == 0;
        return n;
    }
    // No new frame for quiet_ms (checked over at most timeout_ms).
    bool goes_quiet(int quiet_ms, int timeout_ms) const {
        size_t seen = frames().size();
        auto since = std::chrono::steady_clock::now();
        const auto end = since + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            const size_t now = frames().size();
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quiet_ms)) {
                return true;
            }
        }
        return false;
    }
    // Stops the receiver; its line of figures.
    std::string finish() {
        proc->signal(SIGTERM);
        proc->wait_exit(5000);
        return proc->out();
    }
    std::string probe() const {
        return command_output(
            "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of "
            "csv=p=0 " +
            ps);
    }
    std::string digests, ps;
    int port = 0;
    std::unique_ptr<ChildProcess> proc;
};

// Every received video frame is one of the archive's, and at least min of them came.
void expect_archive_frames(const Receiver& r, const Archive& a, size_t min) {
    size_t video = 0, unknown = 0;
    for (auto& f : r.frames()) {
        if (f.track != 'v') continue;
        ++video;
        unknown += a.video.count(f.digest) == 0;
    }
    EXPECT_GE(video, min);
    EXPECT_EQ(unknown, 0u);
}

// Per track the PS stamps never go back, and each frame's stamp is the RTP stamp it came under.
void expect_stamps_go_on(const Receiver& r) {
    int64_t last[2] = {-1, -1};
    size_t back = 0, not_rtp = 0;
    for (auto& f : r.frames()) {
        int64_t& l = last[f.track == 'v' ? 0 : 1];
        back += f.dts < l;
        l = f.dts;
        not_rtp += f.arrival < 0;
    }
    EXPECT_EQ(back, 0u);
    EXPECT_EQ(not_rtp, 0u);
}

struct Cascade : NodeProcesses {
    // none_reader_ms: how long a stream without readers lives on
    Cascade(const std::string& dir_, const std::vector<std::string>& args = {}, int none_reader_ms = 20000)
        : NodeProcesses(dir_,
                        "[general]\nstreamNoneReaderDelayMS=" + std::to_string(none_reader_ms) +
                            "\n[rtp_proxy]\ntimeoutSec=3\nport_range=" + private_rtp_port_range() +
                            "\n[protocol]\nmp4_save_path=" + dir_ + "/mp4\n",
                        with_record(dir_, args)) {}
    static std::vector<std::string> with_record(const std::string& dir, std::vector<std::string> args) {
        args.insert(args.end(), {"--recorder_directory", dir + "/record"});
        return args;
    }
    std::string sim(const std::string& path, const std::string& body = "") const {
        httplib::Client client("127.0.0.1", sim_port);
        auto res = body.empty() ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
        return res ? res->body : "";
    }
    // A push operation of the GB service; the reply's JSON.
    std::string push(const std::string& json) const {
        return post("/MediaGbsService/GbsMediaPushStreamOptration", json);
    }
    std::string control(const std::string& stream_id, const std::string& info) const {
        return post("/MediaGbsService/GbsMediaPushStreamControl",
                    R"({"stream_id":")" + stream_id + R"(","info":)" + info + "}");
    }
    // Reports of a push's status seen by platform-sim.
    size_t reports(const std::string& stream_id, const std::string& status) const {
        const std::string all = sim_requests();
        const std::regex one("\"stream_id\":\"" + stream_id + "\"[^}]*\"status\":\"" + status + "\"");
        return std::distance(std::sregex_iterator(all.begin(), all.end(), one), std::sregex_iterator());
    }
};

std::string field(const std::string& json, const std::string& name) {
    std::smatch m;
    return std::regex_search(json, m, std::regex("\"" + name + "\":\"?([^\",}]*)")) ? m[1].str() : "";
}

std::string start_json(const Archive& a, int node_port, const std::string& stream_id, int receiver, int speed,
                       const std::string& ssrc = "0100000077") {
    return R"({"op":"OP_START","stream_id":")" + stream_id + R"(","target_host":"127.0.0.1","target_port":)" +
           std::to_string(receiver) + R"(,"ssrc":")" + ssrc + R"(","mode":"STREAM_TRANSPORT_UDP","speed":)" +
           std::to_string(speed) + R"(,"start_time":)" + std::to_string(a.t0) + R"(,"stop_time":)" +
           std::to_string(a.t0 + 30) + R"(,"list":[{"play_url":"http://127.0.0.1:)" + std::to_string(node_port) +
           a.play_path + R"(","duration_s":30}]})";
}

// A test's node and platform-sim in a folder of their own; the test runs once the node started.
class CascadeTest : public ::testing::Test {
protected:
    explicit CascadeTest(const std::vector<std::string>& node_args = {}, int none_reader_ms = 20000)
        : p(tmp.path(), node_args, none_reader_ms) {}
    void SetUp() override { ASSERT_TRUE(p.started) << p.node->err(); }

    TempDir tmp{"e2e_cascade"};
    const std::string dir = tmp.path();
    Cascade p;
};
// Pushes of archives to the upper platform.
class CascadePush : public CascadeTest {};
// Calls of the upper platform.
class CascadeCall : public CascadeTest {};
// Pushes through the transcoding child.
class CascadeTranscodedPush : public CascadeTest {
protected:
    CascadeTranscodedPush()
        : CascadeTest({"--enable_pusher_transcode", "--transcode_codec", "libx264", "--transcode_width", "160",
                       "--transcode_height", "120"}) {}
};

TEST_F(CascadePush, ReplaysReportsAndFollowsControl) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 3600);

    // A generated id; the replay arrives; ACK is reported.
    Receiver r(dir, "push", {"--udp", "0"});
    const std::string started = p.push(start_json(archive, p.port, "", r.port, 1));
    const std::string id = field(started, "stream_id");
    EXPECT_EQ(field(started, "err_code"), "0") << started;
    EXPECT_EQ(id.rfind("0100000077_", 0), 0u) << started;
    EXPECT_EQ(field(started, "source_host"), "127.0.0.2") << started;
    ASSERT_TRUE(wait_until([&] { return r.video_count() >= 25; }, 10000)) << p.node->err();
    EXPECT_TRUE(wait_until([&] { return p.reports(id, "MediaStatus_ACK") > 0; }, 8000)) << p.sim_requests();

    // Pause holds the frames, play resumes them; control of an unknown push is "not found".
    EXPECT_EQ(field(p.control(id, R"({"method":"MANSRTSP_METHOD_PAUSE"})"), "err_code"), "0");
    EXPECT_TRUE(r.goes_quiet(1500, 5000));
    const size_t paused = r.video_count();
    EXPECT_EQ(field(p.control(id, R"({"method":"MANSRTSP_METHOD_PLAY","range":"now"})"), "err_code"), "0");
    EXPECT_TRUE(wait_until([&] { return r.video_count() > paused + 10; }, 5000));
    // A second start under the same stream id is refused and leaves the running push alone.
    Receiver other(dir, "same_id", {"--udp", "0"});
    const std::string again = p.push(start_json(archive, p.port, id, other.port, 1));
    EXPECT_EQ(field(again, "err_code"), "4") << again;
    EXPECT_EQ(field(again, "err_msg"), "参数错误") << again;
    const size_t before = r.video_count();
    EXPECT_TRUE(wait_until([&] { return r.video_count() > before + 25; }, 5000));
    EXPECT_EQ(other.video_count(), 0u);
    const std::string unknown = p.control("nobody", R"({"method":"MANSRTSP_METHOD_PAUSE"})");
    EXPECT_EQ(field(unknown, "err_code"), "9");
    EXPECT_EQ(field(unknown, "err_msg"), "不存在");
    expect_archive_frames(r, archive, 25);

    // The platform answers STOP: the push leaves at once, its frames stop, it is reported no more.
    p.sim("/sim/push_answer?stream_id=" + id + "&status=3");
    EXPECT_TRUE(r.goes_quiet(1500, 12000));
    const size_t acks = p.reports(id, "MediaStatus_ACK");
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(p.reports(id, "MediaStatus_ACK"), acks);
    EXPECT_EQ(p.control(id, R"({"method":"MANSRTSP_METHOD_PAUSE"})").find("\"err_code\":9") != std::string::npos, true);
}

// A push whose TCP receiver vanishes ends: STOP is reported.
TEST_F(CascadePush, LostReceiverEndsThePushWithStop) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 3600);
    Receiver r(dir, "lost", {"--tcp-listen", "0"});
    std::string start = start_json(archive, p.port, "lost_push", r.port, 1);
    start.replace(start.find("STREAM_TRANSPORT_UDP"), 20, "STREAM_TRANSPORT_TCP_ACTIVE");
    ASSERT_EQ(field(p.push(start), "err_code"), "0");
    ASSERT_TRUE(wait_until([&] { return r.video_count() >= 25; }, 10000)) << p.node->err();
    r.proc->signal(SIGKILL);
    EXPECT_TRUE(wait_until([&] { return p.reports("lost_push", "MediaStatus_STOP") == 1; }, 15000)) << p.sim_requests();
}

TEST_F(CascadePush, FastReplayEndsWithOneStopAndStopDuringStartIsKept) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 7200);

    // Speed 100 plays at 8: the 30 s end in about 4 s; STOP is reported once.
    Receiver fast(dir, "fast", {"--udp", "0"});
    const std::string id = field(p.push(start_json(archive, p.port, "fast_push", fast.port, 100)), "stream_id");
    EXPECT_EQ(id, "fast_push");
    ASSERT_TRUE(wait_until([&] { return p.reports(id, "MediaStatus_STOP") > 0; }, 20000)) << p.node->err();
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(p.reports(id, "MediaStatus_STOP"), 1u);
    expect_archive_frames(fast, archive, archive.video_frames - 10);
    if (HasFailure()) std::cerr << fast.finish();

    // A stop right after the start ends the push although its replay was still starting.
    Receiver stopped(dir, "stopped", {"--udp", "0"});
    p.push(start_json(archive, p.port, "short_push", stopped.port, 1));
    EXPECT_EQ(field(p.push(R"({"op":"OP_STOP","stream_id":"short_push"})"), "err_code"), "0");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(stopped.video_count(), 0u);

    // A pause right after the start holds the replay from its first frame; a play releases it.
    Receiver held(dir, "held", {"--udp", "0"});
    p.push(start_json(archive, p.port, "held_push", held.port, 1));
    EXPECT_EQ(field(p.control("held_push", R"({"method":"MANSRTSP_METHOD_PAUSE"})"), "err_code"), "0");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(held.video_count(), 0u);
    p.control("held_push", R"({"method":"MANSRTSP_METHOD_PLAY","range":"now"})");
    EXPECT_TRUE(wait_until([&] { return held.video_count() > 10; }, 8000));
    p.push(R"({"op":"OP_STOP","stream_id":"held_push"})");

    // A TEARDOWN while paused still ends the push: STOP is reported.
    Receiver paused(dir, "paused", {"--udp", "0"});
    p.push(start_json(archive, p.port, "paused_push", paused.port, 1));
    ASSERT_TRUE(wait_until([&] { return paused.video_count() > 10; }, 10000));
    p.control("paused_push", R"({"method":"MANSRTSP_METHOD_PAUSE"})");
    p.control("paused_push", R"({"method":"MANSRTSP_METHOD_TEARDOWN"})");
    EXPECT_TRUE(wait_until([&] { return p.reports("paused_push", "MediaStatus_STOP") == 1; }, 12000));

    // A segment that cannot be had ends the replay there: STOP.
    Receiver broken(dir, "broken", {"--udp", "0"});
    std::string playlist =
        testutil::readFile(dir + "/record" + archive.play_path.substr(std::string("/ky/play").size()));
    const std::string copy = archive.play_path.substr(0, archive.play_path.size() - 5) + "-broken.m3u8";
    playlist.replace(playlist.find("_1.ts"), 5, "_9.ts");
    testutil::writeFile(dir + "/record" + copy.substr(std::string("/ky/play").size()), playlist);
    std::string json = start_json(archive, p.port, "broken_push", broken.port, 4);
    json.replace(json.find(archive.play_path), archive.play_path.size(), copy);
    p.push(json);
    EXPECT_TRUE(wait_until([&] { return p.reports("broken_push", "MediaStatus_STOP") == 1; }, 20000));
    EXPECT_TRUE(broken.goes_quiet(1000, 5000));
    EXPECT_LE(broken.video_count(), archive.video_frames / 3 + 5);  // the first segment only

    // Refused requests.
    const struct {
        const char* name;
        std::string json;
        const char* code;
    } refused[] = {
        {"slash in id", start_json(archive, p.port, "a/b", 9000, 1), "4"},
        {"ssrc not a number", start_json(archive, p.port, "x1", 9000, 1, "12ab"), "4"},
        {"port 0", start_json(archive, p.port, "x2", 0, 1), "4"},
        {"query op", R"({"op":"OP_QUERY","stream_id":"x3"})", "3"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(field(p.push(c.json), "err_code"), c.code) << c.name;
    }
}

TEST_F(CascadePush, ReportsAckOnlyOnceSendingAndStopsWhenTheTargetStaysAway) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 3600);
    auto tcp_json = [&](const std::string& id, int port) {
        std::string json = start_json(archive, p.port, id, port, 1);
        json.replace(json.find("STREAM_TRANSPORT_UDP"), 20, "STREAM_TRANSPORT_TCP_ACTIVE");
        return json;
    };
    // A bound port that does not listen refuses every connect: STOP after the retries, never ACK.
    uint16_t refusing_port = 0;
    const int refusing = bound_socket(SOCK_STREAM, &refusing_port);
    ASSERT_GE(refusing, 0);
    EXPECT_EQ(field(p.push(tcp_json("refused_push", refusing_port)), "err_code"), "0");
    EXPECT_TRUE(wait_until([&] { return p.reports("refused_push", "MediaStatus_STOP") > 0; }, 30000))
        << p.sim_requests();
    EXPECT_EQ(p.reports("refused_push", "MediaStatus_ACK"), 0u);
    close(refusing);

    // A receiver that comes up after the first refusal gets the replay from its start; then ACK.
    uint16_t late_port = 0;
    const int late = bound_socket(SOCK_STREAM, &late_port);
    ASSERT_GE(late, 0);
    p.push(tcp_json("late_push", late_port));
    ASSERT_TRUE(
        wait_until([&] { return p.node->err().find("[rtp_record,late_push]推流失败") != std::string::npos; }, 15000))
        << p.node->err();
    close(late);
    Receiver r(dir, "late", {"--tcp-listen", std::to_string(late_port)});
    ASSERT_EQ(r.port, late_port);
    EXPECT_TRUE(wait_until([&] { return r.video_count() >= 25; }, 15000)) << p.node->err();
    EXPECT_TRUE(wait_until([&] { return p.reports("late_push", "MediaStatus_ACK") > 0; }, 12000));
    EXPECT_EQ(p.reports("late_push", "MediaStatus_STOP"), 0u);
    const auto got = r.frames();
    ASSERT_FALSE(got.empty());
    int64_t first = INT64_MAX;
    for (const auto& [digest, stamps] : archive.video) first = std::min(first, *stamps.begin());
    EXPECT_LT(archive.dts_of(got.front().digest) - first, 2100);
    p.push(R"({"op":"OP_STOP","stream_id":"late_push"})");
}

TEST_F(CascadePush, ControlValuesNotHonouredAreRefusedAndStampsNeverGoBack) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 3600);
    Receiver r(dir, "control", {"--udp", "0"});
    const std::string id = "control_push";
    p.push(start_json(archive, p.port, id, r.port, 1));
    // n more pictures arrive
    auto more = [&](size_t n) {
        const size_t seen = r.video_count();
        return wait_until([&] { return r.video_count() >= seen + n; }, 20000);
    };
    auto position = [&] {
        int64_t at = -1;
        for (auto& f : r.frames()) at = f.track == 'v' ? std::max(at, archive.dts_of(f.digest)) : at;
        return at;
    };
    ASSERT_TRUE(more(50)) << p.node->err();

    // Refused: 4, and the speed and the position stay.
    const int64_t before = position();
    for (const char* refused : {R"("scale":"NaN")", R"("scale":"Infinity")", R"("scale":-1)", R"("range":"-5")",
                                R"("range":"abc")", R"("range":"3600")"}) {
        const std::string reply = p.control(id, std::string(R"({"method":"MANSRTSP_METHOD_PLAY",)") + refused + "}");
        EXPECT_EQ(field(reply, "err_code"), "4") << refused << reply;
    }
    ASSERT_TRUE(more(25));
    EXPECT_GE(position(), before + 500);

    // A table of changes; between two, a few pictures arrive.
    const struct {
        const char* info;
        size_t pictures;
    } changes[] = {
        {R"("scale":4)", 20},   {R"("scale":0.0625)", 2}, {R"("scale":16)", 30},   {R"("scale":1,"range":"2")", 10},
        {R"("scale":0.25)", 4}, {R"("scale":2)", 10},     {R"("range":"now")", 5}, {R"("scale":0.0625)", 2},
        {R"("range":"12")", 2}, {R"("scale":8)", 20},
    };
    for (const auto& c : changes) {
        const std::string reply = p.control(id, std::string(R"({"method":"MANSRTSP_METHOD_PLAY",)") + c.info + "}");
        EXPECT_EQ(field(reply, "err_code"), "0") << c.info << reply;
        EXPECT_TRUE(more(c.pictures)) << c.info;
    }
    EXPECT_EQ(field(p.control(id, R"({"method":"MANSRTSP_METHOD_PAUSE"})"), "err_code"), "0");
    EXPECT_EQ(field(p.control(id, R"({"method":"MANSRTSP_METHOD_PLAY","scale":0.5})"), "err_code"), "0");
    EXPECT_TRUE(more(5));
    expect_stamps_go_on(r);
    expect_archive_frames(r, archive, 100);
    p.push(R"({"op":"OP_STOP","stream_id":")" + id + R"("})");
}

TEST_F(CascadeTranscodedPush, TranscodesThroughFfmpeg) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 3600);
    Receiver r(dir, "transcoded", {"--udp", "0"});
    const std::string id = field(p.push(start_json(archive, p.port, "transcoded", r.port, 1)), "stream_id");
    ASSERT_TRUE(wait_until([&] { return r.video_count() >= 50; }, 25000)) << p.node->err();
    EXPECT_EQ(r.probe(), "h264,160,120\n");
    // The child ends with the push.
    p.push(R"({"op":"OP_STOP","stream_id":"transcoded"})");
    EXPECT_TRUE(
        wait_until([&] { return command_output("pgrep -f 'transcode/transcode[d]' | wc -l") == "0\n"; }, 10000));
}

// ---- cascade calls

// A SIPp scenario of the upper platform for a call of kind on the channel: its placeholders filled
// with the device, the channel, the kind, the SSRC and the receiver's port; written to <kind>.xml.
std::string scenario(const std::string& dir, const std::string& kind, std::string text, const std::string& ssrc,
                     int receiver_port) {
    const std::map<std::string, std::string> values = {{"CHANNEL", kChannel},
                                                       {"DEVICE", kDevice},
                                                       {"KIND", kind},
                                                       {"SSRC", ssrc},
                                                       {"RECVPORT", std::to_string(receiver_port)}};
    for (const auto& [key, value] : values) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    const std::string path = dir + "/" + kind + ".xml";
    std::ofstream(path) << text;
    return path;
}

// Requests and answers of the upper platform (UAC).
const char* const kHead = R"(Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:34020000002000000009@3402000000>;tag=[pid]SIPpTag[call_number]
To: <sip:34020000002000000002@3402000000>
Call-ID: [call_id]
Contact: <sip:34020000002000000009@[local_ip]:[local_port]>
Max-Forwards: 70
)";

// after_request: the last message received was a request of the node, so the To is the one the
// answer to the INVITE gave (kept as $peer_to).
std::string request(const std::string& method, int cseq, const std::string& body = "",
                    const std::string& type = "Application/MANSRTSP", bool after_request = false) {
    std::string head = kHead;
    const std::string to = "To: <sip:34020000002000000002@3402000000>\n";
    if (method != "INVITE") {
        head.replace(head.find(to), to.size(), after_request ? "To: [$peer_to]\n" : "[last_To:]\n");
    }
    std::string text = "  <send retrans=\"500\"><![CDATA[\n" + method +
                       " sip:34020000002000000002@[remote_ip]:[remote_port] SIP/2.0\n" + head +
                       "CSeq: " + std::to_string(cseq) + " " + method + "\n";
    if (method == "INVITE") text += "Subject: CHANNEL:SSRC,34020000002000000009:0\nStream-ID: KIND:DEVICE:CHANNEL\n";
    if (!body.empty()) text += "Content-Type: " + type + "\n";
    return text + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}
const char* const kAnswerOk = R"(  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
)";
std::string ack() {
    std::string text = request("ACK", 1);
    text.replace(text.find("retrans=\"500\""), 13, "");
    return text;
}
std::string offer(const std::string& session, const std::string& times, const std::string& extra = "") {
    return "v=0\no=34020000002000000009 0 0 IN IP4 127.0.0.1\ns=" + session + "\nc=IN IP4 127.0.0.1\nt=" + times +
           "\nm=video RECVPORT RTP/AVP 96\na=recvonly\na=rtpmap:96 PS/90000\n" + extra + "y=SSRC\n";
}
std::string info(int cseq, const std::string& lines) {
    return request("INFO", cseq, "METHOD RTSP/1.0\nCSeq: " + std::to_string(cseq) + "\n" + lines);
}

int run_sipp(const Cascade& p, const std::string& dir, const std::string& xml) {
    const int local = free_port(SOCK_DGRAM);
    return run_command("cd " + dir + " && timeout 90 sipp 127.0.0.1:" + std::to_string(p.sip_port) + " -sf " + xml +
                       " -i 127.0.0.1 -p " + std::to_string(local) + " -m 1 -trace_err > " + xml + ".out 2>&1");
}

// The device stream: ffmpeg pushes a file into rtp/<device>_<channel>, in real time.
struct LiveDevice {
    LiveDevice(const Cascade& p, const std::string& dir) : input(dir + "/live.ts") {
        if (command_output("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 60 -c:v "
                           "libx264 -g 25 -bf 0 -pix_fmt yuv420p -f mpegts " +
                           input + " && echo ok") != "ok\n") {
            return;
        }
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", input, "-c",
                                     "copy", "-f", "flv",
                                     "rtmp://127.0.0.1:" + std::to_string(p.rtmp_port) + "/rtp/" + kStream},
            dir);
        listed = p.post("/gbs/media", R"({"param":{"schema":"rtmp","app":"rtp","stream":")" + kStream +
                                          R"(","wait_ready_ms":"15000"}})")
                     .find("\"stream\":\"" + kStream + "\"") != std::string::npos;
    }
    // The digests of the pictures it sends.
    std::set<uint64_t> digests() const {
        std::set<uint64_t> out;
        for (auto& f : testutil::readFrames(input)) out.insert(gbdevice::frameDigest(*f));
        return out;
    }
    std::string input;
    std::unique_ptr<ChildProcess> process;
    bool listed = false;
};

TEST_F(CascadeCall, SippPlaysBackWithControlAndDownloadsAtItsSpeed) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 3600);
    p.sim("/sim/records", archive.records(p.port));
    const std::string times = std::to_string(archive.t0) + " " + std::to_string(archive.t0 + 30);

    // Playback: pause, twice the speed, a seek to 20 s, TEARDOWN; the node ends with BYE.
    Receiver r(dir, "playback", {"--udp", "0"});
    std::string flow =
        "<?xml version=\"1.0\"?>\n<scenario name=\"playback\">\n" +
        request("INVITE", 1, offer("Playback", times), "Application/SDP") +
        "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\"/>\n" + ack() +
        "  <pause milliseconds=\"3000\"/>\n" + info(2, "PauseTime: now\n") +
        "  <recv response=\"200\"/>\n  <pause milliseconds=\"2000\"/>\n" + info(3, "Scale: 2.0\nRange: npt=now-\n\n") +
        "  <recv response=\"200\"/>\n  <pause milliseconds=\"3000\"/>\n" + info(4, "Range: npt=20-\n\n") +
        "  <recv response=\"200\"/>\n  <pause milliseconds=\"2000\"/>\n" + request("INFO", 5, "PLAY\n") +
        "  <recv response=\"400\"/>\n" + info(6, "\n") + "  <recv response=\"200\"/>\n  <recv request=\"BYE\"/>\n" +
        kAnswerOk + "</scenario>\n";
    for (const auto& [method, cseq] : {std::pair<std::string, std::string>{"PAUSE", "CSeq: 2\n"},
                                       {"PLAY", "CSeq: 3\n"},
                                       {"PLAY", "CSeq: 4\n"},
                                       {"TEARDOWN", "CSeq: 6\n"}}) {
        const size_t at = flow.find("METHOD RTSP/1.0\n" + cseq);
        flow.replace(at, 6, method);
    }
    const std::string xml = scenario(dir, "playback", flow, "1100000031", r.port);
    EXPECT_EQ(run_sipp(p, dir, xml), 0) << command_output("cat " + xml + ".out " + dir + "/*errors.log")
                                        << p.node->err();
    const auto got = r.frames();
    expect_archive_frames(r, archive, 50);
    // a pause of about 2 s, then the archive at twice the speed, then frames of the last segment
    int64_t longest_gap = 0;
    std::vector<std::pair<int64_t, int64_t>> video;  // arrival, archive dts
    for (auto& f : got) {
        if (f.track != 'v') continue;
        if (!video.empty()) longest_gap = std::max(longest_gap, f.arrival - video.back().first);
        video.emplace_back(f.arrival, archive.dts_of(f.digest));
    }
    EXPECT_GE(longest_gap, 1500);
    // frames with a known place in the archive, received between 6 and 7.5 s
    auto known_after = [&](int64_t ms) {
        return std::find_if(video.begin(), video.end(), [&](auto& v) { return v.first > ms && v.second >= 0; });
    };
    const auto fast_from = known_after(6000), fast_to = known_after(7500);
    ASSERT_TRUE(fast_from != video.end() && fast_to != video.end());
    const double rate = double(fast_to->second - fast_from->second) / double(fast_to->first - fast_from->first);
    EXPECT_NEAR(rate, 2.0, 0.3);
    ASSERT_TRUE(known_after(9000) != video.end());
    EXPECT_GE(known_after(9000)->second, 20000);  // the seek went to the last segment

    // Download at four times the speed: every frame, with the archive's stamps; the node's TEARDOWN
    // at the end, then our BYE.
    Receiver d(dir, "download", {"--udp", "0"});
    const std::string down = "<?xml version=\"1.0\"?>\n<scenario name=\"download\">\n" +
                             request("INVITE", 1, offer("Download", times, "a=downloadspeed:4\n"), "Application/SDP") +
                             "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\">\n"
                             "    <action><ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" "
                             "assign_to=\"peer_to\"/></action>\n  </recv>\n" +
                             ack() + "  <recv request=\"INFO\" timeout=\"30000\"/>\n" + kAnswerOk +
                             request("BYE", 7, "", "", true) + "  <recv response=\"200\"/>\n</scenario>\n";
    const auto begun = std::chrono::steady_clock::now();
    const std::string down_xml = scenario(dir, "download", down, "1100000032", d.port);
    EXPECT_EQ(run_sipp(p, dir, down_xml), 0)
        << command_output("cat " + down_xml + ".out " + dir + "/download*errors.log");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
    size_t same_stamp = 0, video_count = 0;
    for (auto& f : d.frames()) {
        if (f.track != 'v') continue;
        ++video_count;
        same_stamp += archive.video.count(f.digest) && archive.video.at(f.digest).count(f.dts);
    }
    EXPECT_GE(video_count, archive.video_frames - 5);
    EXPECT_EQ(same_stamp, video_count);
}

TEST_F(CascadeCall, PlaybackControlRefusesValuesItCannotHonourAndStampsNeverGoBack) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 3600);
    p.sim("/sim/records", archive.records(p.port));
    const std::string times = std::to_string(archive.t0) + " " + std::to_string(archive.t0 + 30);
    Receiver r(dir, "control", {"--udp", "0"});
    // INFO requests of the table, each with the answer it must get, a pause after each.
    const struct {
        const char* body;
        int answer;
        int pause_ms;
    } infos[] = {
        {"PLAY RTSP/1.0\nCSeq: 2\nScale: 0\n", 488, 0},
        {"PLAY RTSP/1.0\nCSeq: 3\nScale: -2\n", 488, 0},
        {"PLAY RTSP/1.0\nCSeq: 4\nScale: 1000000000000000000000000000000000000000000\n", 488, 0},
        {"PLAY RTSP/1.0\nCSeq: 5\nRange: npt=100-\n", 488, 0},
        {"PLAY RTSP/1.0\nCSeq: 6\nScale: 4\n", 200, 1000},
        {"PLAY RTSP/1.0\nCSeq: 7\nScale: 0.25\n", 200, 1500},
        {"PAUSE RTSP/1.0\nCSeq: 8\nPauseTime: now\n", 200, 500},
        {"PLAY RTSP/1.0\nCSeq: 9\nRange: npt=now-\n", 200, 500},
        {"PLAY RTSP/1.0\nCSeq: 10\nRange: npt=5-\n", 200, 500},
        {"PLAY RTSP/1.0\nCSeq: 11\nScale: 16\n", 200, 1000},
        {"PLAY RTSP/1.0\nCSeq: 12\nScale: 0.0625\n", 200, 1000},
        {"TEARDOWN RTSP/1.0\nCSeq: 13\n", 200, 0},
    };
    std::string flow = "<?xml version=\"1.0\"?>\n<scenario name=\"control\">\n" +
                       request("INVITE", 1, offer("Playback", times), "Application/SDP") +
                       "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\"/>\n" + ack() +
                       "  <pause milliseconds=\"2000\"/>\n";
    int cseq = 2;
    for (const auto& i : infos) {
        flow += request("INFO", cseq++, i.body) + "  <recv response=\"" + std::to_string(i.answer) + "\"/>\n";
        if (i.pause_ms) flow += "  <pause milliseconds=\"" + std::to_string(i.pause_ms) + "\"/>\n";
    }
    flow += "  <recv request=\"BYE\"/>\n" + std::string(kAnswerOk) + "</scenario>\n";
    const std::string xml = scenario(dir, "control", flow, "1100000033", r.port);
    EXPECT_EQ(run_sipp(p, dir, xml), 0) << command_output("cat " + xml + ".out " + dir + "/*errors.log")
                                        << p.node->err();
    expect_archive_frames(r, archive, 50);
    expect_stamps_go_on(r);
}

TEST_F(CascadeCall, LiveOverEveryTransportAndTheRejections) {
    const LiveDevice device(p, dir);
    ASSERT_TRUE(device.listed);
    const auto known = device.digests();

    SipClient c(p.sip_port);
    const std::string headers = "Subject: " + kChannel +
                                ":0100000041,34020000002000000009:0\r\nStream-ID: stream:" + kDevice + ":" + kChannel +
                                "\r\n";
    auto sdp = [](const std::string& proto, int port, const std::string& extra) {
        return "v=0\r\no=U 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
               std::to_string(port) + " " + proto + " 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n" + extra +
               "y=0100000041\r\n";
    };
    const struct {
        const char* name;
        std::vector<std::string> receiver;  // before the call, or after the answer for tcp-connect
        std::string proto, extra;
    } cases[] = {
        {"udp", {"--udp", "0"}, "RTP/AVP", ""},
        {"tcp active", {"--tcp-listen", "0"}, "TCP/RTP/AVP", "a=setup:passive\r\na=connection:new\r\n"},
        {"tcp passive", {}, "TCP/RTP/AVP", "a=setup:active\r\na=connection:new\r\n"},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string id = "live" + std::to_string(n++);
        std::unique_ptr<Receiver> r;
        if (!k.receiver.empty()) r = std::make_unique<Receiver>(dir, id, k.receiver);
        c.send(invite_offer(c, id, headers, sdp(k.proto, r ? r->port : 9, k.extra)));
        const std::string ok = c.wait_for("SIP/2.0 200", 5s);
        ASSERT_FALSE(ok.empty()) << p.node->err();
        EXPECT_NE(ok.find("a=sendonly\r\n"), std::string::npos) << ok;
        EXPECT_NE(ok.find("y=0100000041\r\n"), std::string::npos) << ok;
        c.send(in_dialog(c, "ACK", 1, id, to_tag(ok)));
        if (!r) {
            r = std::make_unique<Receiver>(
                dir, id, std::vector<std::string>{"--tcp-connect", "127.0.0.2:" + std::to_string(media_port(ok))});
        }
        ASSERT_TRUE(wait_until([&] { return r->video_count() >= 25; }, 10000)) << p.node->err();
        EXPECT_EQ(r->probe(), "h264,320,240\n");
        EXPECT_EQ(r->video_not_in(known), 0u);
        // A re-INVITE gets the same answer; INFO on a live call 488; BYE stops the packets.
        std::string again = invite_offer(c, id, headers, sdp(k.proto, r->port, k.extra));
        again.replace(again.find("branch=z9hG4bK" + id), 14 + id.size(), "branch=z9hG4bKre" + id);
        again.replace(again.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
        again.replace(again.find("To: <sip:34020000001320000001@3402000000>"), 41,
                      "To: <sip:34020000001320000001@3402000000>;tag=" + to_tag(ok));
        c.send(again);
        const std::string ok2 = c.wait_for("SIP/2.0 200", 3s);
        EXPECT_EQ(media_port(ok2), media_port(ok));
        c.send(in_dialog(c, "INFO", 3, id, to_tag(ok)));
        EXPECT_FALSE(c.wait_for("SIP/2.0 488", 3s).empty());
        c.send(in_dialog(c, "BYE", 4, id, to_tag(ok)));
        EXPECT_FALSE(c.wait_for("SIP/2.0 200", 3s).empty());
        EXPECT_TRUE(r->goes_quiet(1500, 6000));
    }

    // Rejected INVITEs: one Warning each.
    const struct {
        const char* name;
        std::string headers, body;
        const char* warning;
    } rejected[] = {
        {"no stream id", "Subject: " + kChannel + ":0100000042\r\n", sdp("RTP/AVP", 30000, ""), "media tuple fail"},
        {"bad stream id", "Subject: " + kChannel + ":0100000042\r\nStream-ID: stream\r\n", sdp("RTP/AVP", 30000, ""),
         "header: Stream-ID invalid"},
        {"no source", "Subject: " + kChannel + ":0100000042\r\nStream-ID: stream:" + kDevice + ":other\r\n",
         sdp("RTP/AVP", 30000, ""), "start rtp fail"},
        {"no records",
         "Subject: " + kChannel + ":1100000042\r\nStream-ID: playback:" + kDevice + ":" + kChannel + "\r\n",
         "v=0\r\no=U 0 0 IN IP4 127.0.0.1\r\ns=Playback\r\nc=IN IP4 127.0.0.1\r\nt=1 2\r\nm=video 30000 RTP/AVP "
         "96\r\na=rtpmap:96 PS/90000\r\ny=1100000042\r\n",
         "query record is empty"},
    };
    for (const auto& k : rejected) {
        const std::string id = std::string("rej") + std::to_string(n++);
        c.send(invite_offer(c, id, k.headers, k.body));
        const std::string resp = c.wait_for("SIP/2.0 488", 5s);
        ASSERT_FALSE(resp.empty()) << k.name;
        EXPECT_NE(resp.find(std::string("Warning: 488 stream \"") + k.warning + "\""), std::string::npos) << resp;
    }
    // Records whose playlist cannot be had: the replay never plays, the INVITE is not left waiting.
    p.sim("/sim/records", R"({"record":[{"play_url":"http://127.0.0.1:)" + std::to_string(p.port) +
                              R"(/ky/play/none/2025-01-01/00-00-00.m3u8"}]})");
    c.send(invite_offer(c, "norecord", rejected[3].headers, rejected[3].body));
    const std::string failed = c.wait_for("SIP/2.0 488", 5s);
    EXPECT_NE(failed.find("Warning: 488 stream \"play record fail\""), std::string::npos) << failed;
}

// The node's BYE of one call (answered); "" when none came in time. Other BYEs are answered too.
std::string wait_bye(SipClient& c, const std::string& call_id, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const std::string bye = c.wait_for(
            "BYE ", std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (bye.empty()) break;
        c.answer_ok(bye);
        if (SipClient::header_line(bye, "Call-ID") == "Call-ID: " + call_id + "\r\n") return bye;
    }
    return "";
}

// A live INVITE of an upper platform for the device channel.
std::string live_invite(SipClient& c, const std::string& call_id, const std::string& ssrc, const std::string& proto,
                        int port, const std::string& extra = "", const std::string& cascade_id = "") {
    const std::string headers = "Subject: " + kChannel + ":" + ssrc +
                                ",34020000002000000009:0\r\nStream-ID: stream:" + kDevice + ":" + kChannel + "\r\n" +
                                (cascade_id.empty() ? "" : "Cascade-ID: " + cascade_id + "\r\n");
    const std::string sdp = "v=0\r\no=U 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                            std::to_string(port) + " " + proto + " 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n" +
                            extra + "y=" + ssrc + "\r\n";
    return invite_offer(c, call_id, headers, sdp);
}

// Two upper platforms watch one camera: the load report's collection keeps both calls, each gets the
// stream until its own BYE, and a call whose SSRC another call of the source sends under is refused.
TEST_F(CascadeCall, TwoPlatformsWatchOneCamera) {
    const LiveDevice device(p, dir);
    ASSERT_TRUE(device.listed);

    SipClient a(p.sip_port), b(p.sip_port);
    Receiver ra(dir, "platform_a", {"--udp", "0"}), rb(dir, "platform_b", {"--udp", "0"});
    a.send(live_invite(a, "pa", "0100000061", "RTP/AVP", ra.port, "", "34020000002000000009"));
    const std::string ok_a = a.wait_for("SIP/2.0 200", 5s);
    ASSERT_FALSE(ok_a.empty()) << p.node->err();
    a.send(in_dialog(a, "ACK", 1, "pa", to_tag(ok_a)));
    b.send(live_invite(b, "pb", "0100000062", "RTP/AVP", rb.port, "", "34020000002000000008"));
    const std::string ok_b = b.wait_for("SIP/2.0 200", 5s);
    ASSERT_FALSE(ok_b.empty()) << p.node->err();
    b.send(in_dialog(b, "ACK", 1, "pb", to_tag(ok_b)));
    ASSERT_TRUE(wait_until([&] { return ra.video_count() > 10 && rb.video_count() > 10; }, 8000));

    // A load report counts both calls (0.5 each) once the collection ran with both up; then both
    // still receive.
    ASSERT_TRUE(wait_until([&] { return p.sim_requests().find("\"score\":1") != std::string::npos; }, 12000));
    const size_t a_before = ra.video_count(), b_before = rb.video_count();
    EXPECT_TRUE(wait_until([&] { return ra.video_count() > a_before + 25 && rb.video_count() > b_before + 25; }, 8000));

    // The same SSRC as a's from a third platform: refused, and a goes on.
    SipClient third(p.sip_port);
    Receiver rc(dir, "platform_c", {"--udp", "0"});
    third.send(live_invite(third, "pc", "0100000061", "RTP/AVP", rc.port));
    const std::string refused = third.wait_for("SIP/2.0 488", 5s);
    EXPECT_NE(refused.find("Warning: 488 stream \"ssrc in use\""), std::string::npos) << refused;

    // b's BYE ends b alone.
    b.send(in_dialog(b, "BYE", 2, "pb", to_tag(ok_b)));
    EXPECT_FALSE(b.wait_for("SIP/2.0 200", 3s).empty());
    EXPECT_TRUE(rb.goes_quiet(1500, 6000));
    const size_t a_after = ra.video_count();
    EXPECT_TRUE(wait_until([&] { return ra.video_count() > a_after + 25; }, 8000));
    EXPECT_EQ(rc.video_count(), 0u);
    EXPECT_TRUE(a.wait_for("BYE ", 1s).empty());  // nothing ended a's call
    a.send(in_dialog(a, "BYE", 2, "pa", to_tag(ok_a)));
    EXPECT_FALSE(a.wait_for("SIP/2.0 200", 3s).empty());  // its dialog was still there
    EXPECT_TRUE(ra.goes_quiet(1500, 6000));
}

// Calls that end by themselves: the node ends each with BYE, frees its sending (the next call with
// the same SSRC is answered and keeps receiving), and stops sending.
TEST_F(CascadeCall, CallsEndWhenTheirPeerOrSourceGoes) {
    LiveDevice device(p, dir);
    ASSERT_TRUE(device.listed);
    SipClient c(p.sip_port);
    const std::string ssrc = "0100000071";
    // Sends the INVITE and acknowledges its answer; the answer, "" when none came.
    auto call = [&](const std::string& id, const std::string& proto, int port, const std::string& extra) {
        c.send(live_invite(c, id, ssrc, proto, port, extra));
        const std::string ok = c.wait_for("SIP/2.0 200", 5s);
        if (!ok.empty()) c.send(in_dialog(c, "ACK", 1, id, to_tag(ok)));
        return ok;
    };

    const struct {
        const char* name;
        std::vector<std::string> receiver;
        std::string proto, extra;
    } killed[] = {
        {"tcp", {"--tcp-listen", "0"}, "TCP/RTP/AVP", "a=setup:passive\r\na=connection:new\r\n"},
        {"udp", {"--udp", "0"}, "RTP/AVP", ""},  // ICMP reports tell
    };
    for (const auto& k : killed) {
        const std::string id = std::string("killed_") + k.name;
        SCOPED_TRACE(id);
        Receiver r(dir, id, k.receiver);
        ASSERT_FALSE(call(id, k.proto, r.port, k.extra).empty()) << p.node->err();
        ASSERT_TRUE(wait_until([&] { return r.video_count() >= 25; }, 10000));
        r.proc->signal(SIGKILL);
        EXPECT_FALSE(wait_bye(c, id, 15s).empty()) << p.node->err();
    }
    {
        SCOPED_TRACE("tcp passive, the platform never connects");
        ASSERT_FALSE(call("never", "TCP/RTP/AVP", 9, "a=setup:active\r\na=connection:new\r\n").empty())
            << p.node->err();
        EXPECT_FALSE(wait_bye(c, "never", 15s).empty()) << p.node->err();
    }
    {
        SCOPED_TRACE("udp platform that sent RTCP and fell silent");
        uint16_t port = 0;
        const int rtp = bound_socket(SOCK_DGRAM, &port);
        const std::string ok = call("rtcp", "RTP/AVP", port, "");
        ASSERT_FALSE(ok.empty()) << p.node->err();
        set_receive_timeout(rtp, 5000);
        char buf[2048];
        ASSERT_GT(recv(rtp, buf, sizeof(buf), 0), 0);
        // One receiver report without blocks to the node's RTP port, then silence; the port stays
        // open, so no ICMP report tells.
        const char rr[8] = {char(0x80), char(201), 0, 1, 0, 0, 0, 7};
        const sockaddr_in to = loopback(static_cast<uint16_t>(media_port(ok)));
        sendto(rtp, rr, sizeof(rr), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        EXPECT_FALSE(wait_bye(c, "rtcp", 15s).empty()) << p.node->err();
        close(rtp);
    }
    {
        SCOPED_TRACE("the camera stream goes away");
        Receiver r(dir, "source", {"--udp", "0"});
        ASSERT_FALSE(call("src", "RTP/AVP", r.port, "").empty()) << p.node->err();
        // The sending of this call is not stopped by a late stop of the calls before.
        ASSERT_TRUE(wait_until([&] { return r.video_count() >= 50; }, 10000));
        device.process->signal(SIGKILL);
        EXPECT_FALSE(wait_bye(c, "src", 15s).empty()) << p.node->err();
    }
}

// A replay whose TEARDOWN the platform answers but never follows with BYE: the node ends the call.
TEST_F(CascadeCall, UnansweredTeardownEndsTheCall) {
    const Archive archive(dir, dir + "/record", time(nullptr) - 3600);
    p.sim("/sim/records", archive.records(p.port));
    Receiver r(dir, "replay", {"--udp", "0"});
    SipClient c(p.sip_port);
    const std::string headers = "Subject: " + kChannel +
                                ":1100000081,34020000002000000009:0\r\nStream-ID: download:" + kDevice + ":" +
                                kChannel + "\r\n";
    const std::string sdp =
        "v=0\r\no=U 0 0 IN IP4 127.0.0.1\r\ns=Download\r\nc=IN IP4 127.0.0.1\r\nt=" + std::to_string(archive.t0) + " " +
        std::to_string(archive.t0 + 30) + "\r\nm=video " + std::to_string(r.port) +
        " RTP/AVP 96\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=downloadspeed:8\r\ny=1100000081\r\n";
    c.send(invite_offer(c, "td", headers, sdp));
    const std::string ok = c.wait_for("SIP/2.0 200", 10s);
    ASSERT_FALSE(ok.empty()) << p.node->err();
    c.send(in_dialog(c, "ACK", 1, "td", to_tag(ok)));
    const std::string teardown = c.wait_for("INFO ", 30s);
    ASSERT_NE(teardown.find("TEARDOWN"), std::string::npos) << teardown;
    c.answer_ok(teardown);
    EXPECT_FALSE(wait_bye(c, "td", 15s).empty()) << p.node->err();
    EXPECT_GE(r.video_count(), archive.video_frames / 2);
}

// Whether a local socket is connecting (SYN_SENT) to 127.0.0.1:port.
bool connecting_to(uint16_t port) {
    char want[16];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream in("/proc/net/tcp");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote == want && state == "02") return true;
    }
    return false;
}

// A live call the upper platform cancels while the node still connects to it (the platform's accept
// queue is full, so the node's connection waits for a SYN retry): the sender that starts afterwards
// is stopped at once. Whether the node closed that late connection.
bool cancel_while_connecting(const std::string& call_id, const std::string& ssrc, SipClient& c) {
    uint16_t port = 0;
    const int listener = bound_socket(SOCK_STREAM, &port);
    EXPECT_EQ(listen(listener, 0), 0);
    const int filler = connect_loopback(port);
    EXPECT_GE(filler, 0);

    const std::string sdp = "v=0\r\no=U 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                            std::to_string(port) +
                            " TCP/RTP/AVP 96\r\na=setup:passive\r\na=rtpmap:96 PS/90000\r\ny=" + ssrc + "\r\n";
    const std::string inv = invite_offer(
        c, call_id, "Subject: " + kChannel + ":" + ssrc + "\r\nStream-ID: stream:" + kDevice + ":" + kChannel + "\r\n",
        sdp);
    c.send(inv);
    // the node's SYN waits in the full queue
    EXPECT_TRUE(wait_until([&] { return connecting_to(port); }, 10000));
    std::string cancel = invite(c, call_id, "");
    cancel.replace(0, 6, "CANCEL");
    cancel.replace(cancel.find("CSeq: 1 INVITE"), 14, "CSeq: 1 CANCEL");
    c.send(cancel);
    EXPECT_FALSE(c.wait_for("SIP/2.0 487", 5s).empty());

    // The queue frees, the node's retried connection comes in and is closed by the node.
    const int first = accept(listener, nullptr, nullptr);
    set_receive_timeout(listener, 8000);
    const int late = accept(listener, nullptr, nullptr);
    bool closed = false;
    if (late >= 0) {
        set_receive_timeout(late, 200);
        char buf[4096];
        for (int i = 0; i < 40 && !closed; ++i) closed = recv(late, buf, sizeof(buf), 0) == 0;
    }
    for (int fd : {late, first, filler, listener}) {
        if (fd >= 0) close(fd);
    }
    return closed;
}

TEST_F(CascadeCall, CancelBeforeTheSendResultStopsTheLateSender) {
    const LiveDevice device(p, dir);
    ASSERT_TRUE(device.listed);
    SipClient c(p.sip_port);
    EXPECT_TRUE(cancel_while_connecting("late", "0100000051", c));
}

// A camera called by the signalling service: gb-device sends a generated picture without end.
struct DeviceCall {
    DeviceCall(const Cascade& p, const std::string& dir) : sip(p.sip_port) {
        sip.send(invite(sip, "device",
                        "Subject: " + kChannel + ":0100000061,34020000002000000001:0\r\nStream-ID: stream:" + kDevice +
                            ":" + kChannel + "\r\n"));
        const std::string ok = sip.wait_for("SIP/2.0 200", 5s);
        if (ok.empty()) return;
        sip.send(in_dialog(sip, "ACK", 1, "device", to_tag(ok)));
        camera = std::make_unique<ChildProcess>(
            std::vector<std::string>{GB_DEVICE_BIN, "--generate", "320x240@25:10", "--loop", "0", "--port",
                                     std::to_string(media_port(ok)), "--ssrc", "0100000061"},
            dir);
        listed = p.post("/gbs/media", R"({"param":{"schema":"rtsp","app":"rtp","stream":")" + kStream +
                                          R"(","wait_ready_ms":"15000"}})")
                     .find("\"stream\":\"" + kStream + "\"") != std::string::npos;
    }
    // Whether the node ended the call (the signalling service got its BYE).
    bool ended() { return !sip.wait_for("BYE ", 100ms).empty(); }
    SipClient sip;
    std::unique_ptr<ChildProcess> camera;
    bool listed = false;
};

// ffmpeg playing the stream over RTSP: a line per picture it decodes.
struct Player {
    Player(const Cascade& p, const std::string& dir)
        : ffmpeg({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                  "rtsp://127.0.0.1:" + std::to_string(p.rtsp_port) + "/rtp/" + kStream, "-map", "0:v", "-f",
                  "framemd5", "-"},
                 dir) {}
    size_t pictures() const {
        const std::string out = ffmpeg.out();
        size_t n = 0;
        for (size_t at = 0; (at = out.find("\n0,", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // Whether it decodes n more pictures (it would stop early if the stream ended).
    bool decodes(size_t n) {
        const size_t target = pictures() + n;
        wait_until([&] { return pictures() >= target || ffmpeg.wait_exit(0) != -1; }, 60000, 100);
        return pictures() >= target;
    }
    ChildProcess ffmpeg;
};

// The upper platform's live call (SIPp) that ends with its BYE after ms.
std::string live_call_until_bye(const std::string& dir, int receiver_port, int ms) {
    const std::string flow = "<?xml version=\"1.0\"?>\n<scenario name=\"live\">\n" +
                             request("INVITE", 1, offer("Play", "0 0"), "Application/SDP") +
                             "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\"/>\n" + ack() +
                             "  <pause milliseconds=\"" + std::to_string(ms) + "\"/>\n" + request("BYE", 2) +
                             "  <recv response=\"200\"/>\n</scenario>\n";
    return scenario(dir, "stream", flow, "0100000062", receiver_port);
}

// Readers of a device stream the cascade sends on: the end of each cascade call, by BYE or CANCEL,
// leaves the stream to the readers it still has.
class CascadeLiveReaders : public CascadeTest {
protected:
    static constexpr int kNoneReaderMs = 2000;
    CascadeLiveReaders() : CascadeTest({}, kNoneReaderMs) {}
    // pictures past the no-reader delay with a margin
    static constexpr size_t kPastTheDelay = 25 * (kNoneReaderMs / 1000 + 3);
};

TEST_F(CascadeLiveReaders, EndedCascadeCallsLeaveTheStreamToItsOtherReaders) {
    DeviceCall device(p, dir);
    ASSERT_TRUE(device.listed) << p.node->err();

    // A player; a cascade call ended by BYE, another by CANCEL once its sender had started.
    auto player = std::make_unique<Player>(p, dir);
    ASSERT_TRUE(player->decodes(25)) << player->ffmpeg.err();
    {
        Receiver r(dir, "bye", {"--udp", "0"});
        const std::string xml = live_call_until_bye(dir, r.port, 3000);
        EXPECT_EQ(run_sipp(p, dir, xml), 0) << command_output("cat " + xml + ".out " + dir + "/*errors.log");
        EXPECT_GT(r.video_count(), 0u);
    }
    SipClient upper(p.sip_port);
    EXPECT_TRUE(cancel_while_connecting("cancelled", "0100000063", upper));
    EXPECT_TRUE(player->decodes(kPastTheDelay)) << p.node->err();
    EXPECT_FALSE(device.ended());

    // An MP4 recording and the archive become the other readers, the player leaves; a cascade call
    // ends, and a player that comes afterwards plays on past the delay.
    const std::string stream = "vhost=__defaultVhost__&app=rtp&stream=" + kStream;
    EXPECT_EQ(
        command_output("curl -s 'http://127.0.0.1:" + std::to_string(p.http_port) + "/index/api/startRecord?type=1&" +
                       stream + "&customized_path=" + dir + "/mp4' | jq .result"),
        "true\n");
    const std::string record =
        R"({"op":"OP_START","device_id":")" + kDevice + R"(","channel_id":")" + kChannel + R"(","stream":3})";
    ASSERT_EQ(field(p.post("/MediaGbsService/GbsMediaRecordOpration", record), "err_code"), "0");
    player.reset();
    {
        Receiver r(dir, "recorded", {"--udp", "0"});
        const std::string xml = live_call_until_bye(dir, r.port, 1000);
        EXPECT_EQ(run_sipp(p, dir, xml), 0) << command_output("cat " + xml + ".out " + dir + "/*errors.log");
    }
    player = std::make_unique<Player>(p, dir);
    EXPECT_TRUE(player->decodes(kPastTheDelay)) << p.node->err();
    EXPECT_FALSE(device.ended());
}

// The node records the device stream itself; its archive is pushed back out through the replay.
TEST_F(CascadePush, ReplaysAnArchiveTheNodeRecorded) {
    const LiveDevice device(p, dir);
    ASSERT_TRUE(device.listed);
    const auto known = device.digests();

    const time_t begun = time(nullptr);
    const std::string record = R"({"op":"OP_START","device_id":")" + kDevice + R"(","channel_id":")" + kChannel +
                               R"(","stream":3})";
    ASSERT_EQ(field(p.post("/MediaGbsService/GbsMediaRecordOpration", record), "err_code"), "0");
    // Its first segment closed: the playlist lists it.
    std::string playlist;
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code none;
            for (auto& e : fs::recursive_directory_iterator(dir + "/record/" + kStream, none)) {
                if (e.path().extension() == ".m3u8" &&
                    testutil::readFile(e.path().string()).find("#EXTINF") != std::string::npos) {
                    playlist = e.path().string();
                    return true;
                }
            }
            return false;
        },
        30000, 200))
        << p.node->err();

    Receiver r(dir, "own", {"--udp", "0"});
    const std::string url = "http://127.0.0.1:" + std::to_string(p.port) + "/ky/play/" +
                            playlist.substr(dir.size() + std::string("/record/").size());
    const std::string start = R"({"op":"OP_START","stream_id":"own_archive","target_host":"127.0.0.1","target_port":)" +
                              std::to_string(r.port) +
                              R"(,"ssrc":"0100000078","mode":"STREAM_TRANSPORT_UDP","speed":4,"start_time":)" +
                              std::to_string(begun - 5) + R"(,"stop_time":)" + std::to_string(begun + 120) +
                              R"(,"list":[{"play_url":")" + url + R"("}]})";
    ASSERT_EQ(field(p.push(start), "err_code"), "0");
    ASSERT_TRUE(wait_until([&] { return r.video_count() >= 150; }, 15000)) << p.node->err();
    EXPECT_EQ(r.video_not_in(known), 0u);
    EXPECT_EQ(r.probe(), "h264,320,240\n");
    p.push(R"({"op":"OP_STOP","stream_id":"own_archive"})");
}

}  // namespace
