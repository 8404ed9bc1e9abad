// A GB/T 28181 device's stream (PS over RTP, sent by gb-device into a receive port) played by ffmpeg
// over every protocol the servers offer, for every codec pair a GB camera sends.
#include "test_server.h"

#include "mediakit/Rtp/RtpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

using namespace mediakit;
using namespace mediakit::test;

namespace {
constexpr size_t kGop = 25;
const char *kFfmpeg = "ffmpeg -hide_banner -nostats -nostdin ";

struct Pair {
    const char *video;  // sampleFile's names
    const char *audio;
    const char *audio_codec;  // what ffmpeg names the audio it reads; "" without audio
};

const Pair kPairs[] = {
    {"h264", "aac", "aac"}, {"h264", "pcma", "pcm_alaw"}, {"h264", "pcmu", "pcm_mulaw"}, {"h264", "none", ""},
    {"h265", "aac", "aac"}, {"h265", "pcma", "pcm_alaw"}, {"h265", "pcmu", "pcm_mulaw"}, {"h265", "none", ""},
};

// What a player read: hashes of the decoded pictures, when the first came (seconds since the
// epoch), and the audio codec its input names.
struct Played {
    std::vector<std::string> video;
    double first_picture = 0;
    size_t audio_frames = 0;
    std::string audio_codec;
};

// ffmpeg's stream list (on standard error, merged) and framemd5 lines (stream 0 video, 1 audio),
// each line after the time it came out.
Played parsePlayer(const std::string &out) {
    Played played;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Stream #0:\\d+.*: Audio: (\\w+)"))) played.audio_codec = m[1];
    std::istringstream is(out);
    std::string line;
    static const std::regex frame("^([0-9.]+) \\s*(\\d+),.*,\\s*([0-9a-f]{32})\\s*$");
    while (std::getline(is, line)) {
        if (!std::regex_match(line, m, frame)) continue;
        if (m[2] == "0") {
            if (played.video.empty()) played.first_picture = std::stod(m[1]);
            played.video.push_back(m[3]);
        } else {
            ++played.audio_frames;
        }
    }
    return played;
}

double secondsSinceEpoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One codec pair on a fresh stream: players ask before the device sends; each waits for the
// stream, then decodes every picture from a key frame on (the device's last picture may stay held
// back when its port closes) and reads the audio in its codec. Returns what failed.
std::vector<std::string> playPair(TestServers &servers, const Pair &pair) {
    std::vector<std::string> failures;
    auto src = sampleFile(pair.video, pair.audio, 4);
    auto want = decodedHashes("-i " + src, 'v');
    if (want.size() != 100u) return {"source has " + std::to_string(want.size()) + " pictures"};
    std::string stream = std::string("gbcam_") + pair.video + "_" + pair.audio;
    auto port = std::make_shared<RtpServer>();
    port->start(0, stream, RtpServer::PASSIVE);
    bool h265 = std::string(pair.video) == "h265";
    bool audio = *pair.audio_codec != 0;
    struct Player {
        std::string name;
        bool carries_audio;  // whether this ffmpeg reads the pair's audio from the output
        bool starts_at_once;  // whether it must show a picture while the device still sends
        std::future<std::string> out;
    };
    std::vector<Player> players;
    WaitingPlayers waiting("rtp", stream);
    auto play = [&](const std::string &name, const std::string &input, bool carries_audio,
                    bool starts_at_once = false) {
        players.push_back({name, carries_audio, starts_at_once,
                           runAsync("timeout 40 " + std::string(kFfmpeg) + "-xerror " + input +
                                    " -map 0:v -map 0:a? -flush_packets 1 -f framemd5 - 2>&1 | perl "
                                    "-MTime::HiRes=time -ne '$| = 1; printf \"%.3f %s\", time, $_'")});
    };
    bool aac = std::string(pair.audio) == "aac";
    play("rtsp-tcp", "-rtsp_transport tcp -i " + servers.rtspUrl("rtp/" + stream), audio);
    // players of this ffmpeg read no H.265 in FLV
    if (!h265) {
        play("rtmp", "-i " + servers.rtmpUrl("rtp/" + stream), audio);
        play("http-flv", "-i " + servers.httpUrl("rtp/" + stream + ".live.flv"), audio);
    }
    // G.711 has no standard stream type in MPEG-TS: the TS outputs leave it out, so a player that
    // analyses the first second of the stream (not the default five) shows a picture at once,
    // rather than after probing an unknown stream to its end
    play("http-ts", "-analyzeduration 1000000 -i " + servers.httpUrl("rtp/" + stream + ".live.ts"), aac, true);
    play("http-fmp4", "-i " + servers.httpUrl("rtp/" + stream + ".live.mp4"), audio);
    if (!waiting.reach(players.size())) failures.push_back("players never asked for the stream");
    run(std::string(GB_DEVICE) + " --input " + src + " --transport tcp-passive --speed 1 --port " +
        std::to_string(port->getPort()));
    const double sent = secondsSinceEpoch();
    EXPECT_TRUE(nodeHasTaken(port->getPort()));
    port.reset();  // ends the stream, so the players reach its end
    for (auto &p : players) {
        auto played = parsePlayer(p.out.get());
        std::string where = p.name + ": ";
        // the device's last pictures may stay held back when its port closes, and a B-picture
        // sent before them then ends the decoded run
        auto pictures = played.video;
        if (!pictures.empty()) pictures.pop_back();
        if (pictures.size() < 2 * kGop || !matchesFromKeyFrame(pictures, want, kGop, 3)) {
            std::string seen;  // the source's picture numbers of what was decoded
            for (auto &h : played.video) {
                auto it = std::find(want.begin(), want.end(), h);
                seen += " " + std::to_string(it == want.end() ? -1 : int(it - want.begin()));
            }
            failures.push_back(where + std::to_string(played.video.size()) + " pictures not the source's:" + seen);
        }
        if (p.carries_audio && (played.audio_codec != pair.audio_codec || !played.audio_frames)) {
            failures.push_back(where + "audio '" + played.audio_codec + "', " + std::to_string(played.audio_frames) +
                               " frames");
        }
        // a stream without audio gets silent AAC, or none
        if (!audio && played.audio_frames && played.audio_codec != "aac") {
            failures.push_back(where + "audio '" + played.audio_codec + "' in a stream without audio");
        }
        if (p.starts_at_once && (played.video.empty() || played.first_picture >= sent)) {
            failures.push_back(where + "no picture while the device sent");
        }
    }
    return failures;
}

}  // namespace

// One pair after the other: players that fall behind on a loaded machine would skip pictures.
TEST(GbDeviceStream, EveryCodecPairPlaysOverEveryProtocol) {
    TestServers servers;
    for (auto &pair : kPairs) {
        for (auto &failure : playPair(servers, pair))
            ADD_FAILURE() << pair.video << "+" << pair.audio << ": " << failure;
    }
}
