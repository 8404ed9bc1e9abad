// A GB device's stream damaged in one field of one layer (tools/gb-device --damage), at its start and
// again later, with good media between and after: players that join after the damage get a usable
// description and decode every picture from a key frame on, over UDP and TCP passive alike.
#include "test_server.h"

#include "mediakit/Rtp/RtpServer.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <iostream>

using namespace mediakit;
using namespace mediakit::test;

namespace {

constexpr size_t kGop = 25;
const char *kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin ";

// Output of a command run on another thread, whatever its exit status.
std::future<std::string> outputOf(const std::string &cmd) {
    return std::async(std::launch::async, [cmd] {
        std::string out;
        test_support::run_command(cmd, &out);
        return out;
    });
}

struct Row {
    const char *kind;
    const char *video;
};

// One kind per row: every header field that carries a length, count, type or identifier, the
// sequence and stamp discontinuities, other senders, sizes at their limits.
const Row kRows[] = {
    {"seq-stray", "h264"},      {"seq-restart", "h264"},     {"ts-jump", "h264"},
    {"ssrc-change", "h264"},    {"other-sender", "h264"},    {"rtp-version", "h264"},
    {"csrc-count", "h264"},     {"extension", "h264"},       {"padding", "h264"},
    {"payload-type", "h264"},   {"oversize", "h264"},        {"tcp-length", "h264"},
    {"pack-stuffing", "h264"},  {"system-header-length", "h264"}, {"psm-length", "h264"},
    {"psm-info-length", "h264"}, {"psm-es-length", "h264"},   {"psm-type", "h264"},
    {"psm-stream-id", "h264"},  {"pes-length", "h264"},      {"pes-header-length", "h264"},
    {"pts-jump", "h264"},       {"nal-type", "h264"},        {"sps", "h264"},
    {"pps", "h264"},            {"idr", "h264"},             {"adts-length", "h264"},
    {"adts-rate", "h264"},      {"psm-type", "h265"},        {"nal-type", "h265"},
    {"vps", "h265"},            {"sps", "h265"},             {"pps", "h265"},
    {"idr", "h265"},
};

struct Transport {
    const char *name;
    RtpServer::TcpMode mode;
};

struct Result {
    std::string row;
    std::vector<std::string> failures;
    // datagrams the kernel dropped on the port (the row is not judged then)
    uint64_t kernel_drops = 0;
};

// Damage at the stream's start and 1.5 s in, 400 ms each; players join once the node has the first
// key frame after the damage and stay to the end of the 6 s file.
Result runRow(TestServers &servers, const Row &row, const Transport &transport, const std::vector<std::string> &want) {
    Result result{std::string(row.kind) + "/" + row.video + "/" + transport.name, {}};
    std::string stream = std::string("dmg_") + row.kind + "_" + row.video + "_" + transport.name;
    for (auto &c : stream) {
        c = c == '-' ? '_' : c;
    }
    auto port = std::make_shared<RtpServer>();
    port->start(0, stream, transport.mode);
    const auto port_number = port->getPort();
    test_support::TempDir logs("damage");
    test_support::ChildProcess device({GB_DEVICE, "--input", sampleFile(row.video, "aac", 6), "--transport",
                                       transport.mode == RtpServer::NONE ? "udp" : "tcp-passive", "--speed", "1",
                                       "--port", std::to_string(port_number), "--damage", row.kind, "--damage-at",
                                       "0,1500", "--damage-span", "400"},
                                      logs.path());
    if (!device.wait_for_text("damage over", 20000) || !nodeHasTaken(port_number)) {
        result.failures.push_back("the device never got past the damage: " + device.err());
        return result;
    }
    std::vector<std::pair<std::string, std::future<std::string>>> players;
    auto play = [&](const std::string &name, const std::string &input) {
        // players of this ffmpeg read no H.265 in FLV
        if (std::string(row.video) == "h265" && name != "rtsp") return;
        players.emplace_back(name, outputOf("timeout 20 " + std::string(kFfmpeg) + input + " -map 0:v -f framemd5 - 2>/dev/null"));
    };
    play("rtsp", "-rtsp_transport tcp -i " + servers.rtspUrl("rtp/" + stream));
    play("rtmp", "-i " + servers.rtmpUrl("rtp/" + stream));
    play("http-flv", "-i " + servers.httpUrl("rtp/" + stream + ".live.flv"));
    device.wait_exit(20000);
    // every player attached before the stream ends (one that comes late gets the last group of
    // pictures from the cache), and every packet sent taken before the port closes
    test_support::wait_until(
        [&] {
            auto src = MediaSource::find("rtsp", kDefaultVhost, "rtp", stream);
            return src && src->totalReaderCount() >= int(players.size());
        },
        20000, 50);
    nodeHasTaken(port_number);
    const auto drops = kernelQueue(port_number).drops;
    port.reset(); // ends the stream, so the players reach its end
    for (auto &[name, fut] : players) {
        auto got = framemd5Hashes(fut.get());
        // a usable description and the good media decoded: every picture of the source from a key
        // frame after the damage to the end of the stream
        if (got.size() < kGop || !matchesFromKeyFrame(got, want, kGop)) {
            std::string where; // the source's picture numbers of what was decoded
            for (auto &h : got) {
                auto it = std::find(want.begin(), want.end(), h);
                where += " " + std::to_string(it == want.end() ? -1 : int(it - want.begin()));
            }
            result.failures.push_back(name + ": " + std::to_string(got.size()) + " pictures:" + where);
        }
    }
    // datagrams the kernel dropped before the node could read them are a loss no node prevents
    if (drops && !result.failures.empty()) {
        result.kernel_drops = drops;
    }
    return result;
}

class DamagedDeviceStream : public ::testing::TestWithParam<Transport> {};

} // namespace

TEST_P(DamagedDeviceStream, PlayersDecodeTheGoodMediaAfterIt) {
    TestServers servers;
    std::map<std::string, std::vector<std::string>> want;
    for (auto video : {"h264", "h265"}) {
        want[video] = decodedHashes("-i " + sampleFile(video, "aac", 6), 'v');
        ASSERT_EQ(want[video].size(), 150u);
    }
    std::vector<const Row *> rows;
    for (auto &row : kRows) {
        // the RFC 4571 length exists on TCP only
        if (GetParam().mode == RtpServer::NONE && std::string(row.kind) == "tcp-length") continue;
        rows.push_back(&row);
    }
    // as many rows at a time as there are cores to run them (a row runs a device and three
    // players), each on a stream of its own
    cpu_set_t cpus;
    const size_t batch = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? size_t(std::max(1, CPU_COUNT(&cpus))) : 2;
    for (size_t i = 0; i < rows.size(); i += batch) {
        std::vector<std::future<Result>> running;
        for (size_t j = i; j < std::min(rows.size(), i + batch); ++j) {
            auto row = rows[j];
            running.push_back(std::async(std::launch::async,
                                         [&, row] { return runRow(servers, *row, GetParam(), want[row->video]); }));
        }
        for (auto &f : running) {
            auto r = f.get();
            if (r.kernel_drops) {
                std::cout << r.row << ": not judged, the kernel dropped " << r.kernel_drops << " datagrams\n";
                continue;
            }
            for (auto &failure : r.failures) ADD_FAILURE() << r.row << ": " << failure;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, DamagedDeviceStream,
                         ::testing::Values(Transport{"udp", RtpServer::NONE}, Transport{"tcp_passive", RtpServer::PASSIVE}),
                         [](const auto &info) { return std::string(info.param.name); });
