// A stream whose parameter sets change (a camera that restarts its encoder at another picture size):
// players that join after the change get a description and sequence headers of the new sets and
// decode the new pictures.
#include "test_server.h"

#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Extension/CodecConfig.h"
#include "mediakit/Extension/Annexb.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Rtsp/RtspFormat.h"
#include "mediakit/Rtsp/Sdp.h"
#include "support/wait.h"
#include "toolkit/Poller/TaskExecutor.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace mediakit;
using namespace mediakit::test;

namespace {

constexpr size_t kGop = 25;

// Video frames of a file, stamps moved to start at `from`.
std::vector<Frame::Ptr> videoFrames(const std::string &path, uint64_t from) {
    std::vector<Frame::Ptr> out;
    uint64_t first = 0;
    for (auto &f : readFrames(path)) {
        if (f->getTrackType() != TrackVideo) continue;
        if (out.empty()) first = f->dts();
        auto copy = FrameImp::create(f->getCodecId(), std::string(f->data(), f->size()), f->dts() - first + from,
                                     f->pts() - first + from, 4);
        copy->_key = f->keyFrame();
        out.push_back(copy);
    }
    return out;
}

// The sequence parameter set of a picture's parameter sets.
std::string spsOf(const Frame &key, CodecId codec) {
    std::string sps;
    forEachNal(key.data(), key.size(), [&](const char *p, size_t n, size_t prefix) {
        int type = codec == CodecH264 ? p[prefix] & 0x1f : (p[prefix] >> 1) & 0x3f;
        if (type == (codec == CodecH264 ? 7 : 33)) sps.assign(p + prefix, n - prefix);
    });
    return sps;
}

struct Case {
    const char *video;
    CodecId codec;
};

}  // namespace

TEST(ParameterSetChange, LateReadersGetDescriptionsOfTheNewSets) {
    TestServers servers;
    for (auto c : {Case{"h264", CodecH264}, Case{"h265", CodecH265}}) {
        SCOPED_TRACE(c.video);
        std::string stream = std::string("resize_") + c.video;
        // the same encoder at another picture size: new parameter sets from a key frame on
        auto before = videoFrames(sampleFile(c.video, "none", 2), 0);
        auto other = (std::filesystem::temp_directory_path() / (stream + std::to_string(getpid()) + ".ts")).string();
        std::string vcodec = std::string(c.video) == "h265"
                                 ? "libx265 -x265-params log-level=none:keyint=25:min-keyint=25:bframes=2:open-gop=0"
                                 : "libx264 -g 25 -keyint_min 25 -sc_threshold 0 -bf 2";
        run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 -t 2 -pix_fmt yuv420p "
            "-c:v " +
            vcodec + " -f mpegts " + other);
        auto want = decodedHashes("-i " + other, 'v');
        auto after = videoFrames(other, before.back()->dts() + 40);
        std::filesystem::remove(other);
        ASSERT_EQ(before.size(), 2 * kGop);
        ASSERT_EQ(after.size(), want.size());
        auto new_sps = spsOf(*after.front(), c.codec);
        ASSERT_FALSE(new_sps.empty());
        ASSERT_NE(new_sps, spsOf(*before.front(), c.codec));

        auto poller = toolkit::EventPollerPool::Instance().getPoller();
        MultiMediaSourceMuxer::Ptr muxer;
        // runs fn on the stream's poller and waits for it
        auto onPoller = [&](const std::function<void()> &fn) {
            std::promise<void> done;
            poller->async([&] {
                fn();
                done.set_value();
            });
            done.get_future().wait();
        };
        auto feed = [&](size_t from, size_t to, const std::vector<Frame::Ptr> &frames) {
            onPoller([&] {
                for (size_t i = from; i < to; ++i) muxer->inputFrame(frames[i]);
            });
        };
        onPoller([&] {
            ProtocolOption option;
            option.add_mute_audio = false;
            option.enable_ts = false;
            muxer = std::make_shared<MultiMediaSourceMuxer>(MediaTuple{kDefaultVhost, "live", stream, ""}, 0, option);
            muxer->addTrack(makeTrack(c.codec));
            muxer->addTrackCompleted();
        });
        // the old pictures, then the first group of the new ones: a late reader starts there
        feed(0, before.size(), before);
        feed(0, kGop, after);

        // what a late reader gets first carries the new sequence parameter set
        auto rtsp = std::dynamic_pointer_cast<RingSource<RtspFrame::Ptr>>(
            MediaSource::find("rtsp", kDefaultVhost, "live", stream));
        ASSERT_TRUE(rtsp);
        auto sdp = parseSdp(rtsp->header());
        ASSERT_FALSE(sdp.empty());
        auto sets = sdp.front().paramSets();
        EXPECT_NE(std::find(sets.begin(), sets.end(), new_sps), sets.end()) << rtsp->header();
        auto fmp4 = std::dynamic_pointer_cast<RingSource<toolkit::Buffer::Ptr>>(
            MediaSource::find("fmp4", kDefaultVhost, "live", stream));
        ASSERT_TRUE(fmp4);
        ASSERT_EQ(fmp4->configPackets().size(), 1u);
        std::string init(fmp4->configPackets().front()->data(), fmp4->configPackets().front()->size());
        EXPECT_NE(init.find(new_sps), std::string::npos);
        if (c.codec == CodecH264) {
            auto rtmp = std::dynamic_pointer_cast<RingSource<FlvPacket::Ptr>>(
                MediaSource::find("rtmp", kDefaultVhost, "live", stream));
            ASSERT_TRUE(rtmp);
            bool found = false;
            for (auto &pkt : rtmp->configPackets()) {
                if (pkt->type != kFlvVideo) continue;
                auto sets =
                    parseAvcConfig(std::string(reinterpret_cast<const char *>(pkt->body()) + 5, pkt->body_size - 5));
                found = !sets.empty() && sets.front() == new_sps;
            }
            EXPECT_TRUE(found);
        }

        // real players that join now decode the new pictures from the cached key frame on
        std::vector<std::pair<std::string, std::future<std::string>>> players;
        auto play = [&](const std::string &name, const std::string &input) {
            players.emplace_back(name, runAsync("timeout 30 ffmpeg -hide_banner -loglevel error -nostdin -xerror " +
                                                input + " -map 0:v -f framemd5 - 2>/dev/null"));
        };
        play("rtsp", "-rtsp_transport tcp -i " + servers.rtspUrl("live/" + stream));
        play("http-fmp4", "-i " + servers.httpUrl("live/" + stream + ".live.mp4"));
        // players of this ffmpeg read no H.265 in FLV
        if (c.codec == CodecH264) {
            play("rtmp", "-i " + servers.rtmpUrl("live/" + stream));
            play("http-flv", "-i " + servers.httpUrl("live/" + stream + ".live.flv"));
        }
        auto source = MediaSource::find(kDefaultVhost, "live", stream);
        ASSERT_TRUE(source);
        EXPECT_TRUE(test_support::wait_until([&] { return source->totalReaderCount() >= int(players.size()); }, 20000));
        for (size_t i = kGop; i < after.size(); ++i) {
            feed(i, i + 1, after);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // ends the stream, so the players reach its end
        rtsp.reset();
        fmp4.reset();
        source.reset();
        onPoller([&] { muxer.reset(); });
        for (auto &[name, fut] : players) {
            SCOPED_TRACE(name);
            auto got = framemd5Hashes(fut.get());
            // every picture decoded is a new one (a player of the old sets would fail or decode
            // others), and hardly any is missing (a fast feed may lose a picture to the players'
            // frame-rate guess, the last ones may stay held back)
            std::string where;  // the new pictures' numbers of what was decoded
            size_t known = 0;
            for (auto &h : got) {
                auto it = std::find(want.begin(), want.end(), h);
                known += it != want.end();
                where += " " + std::to_string(it == want.end() ? -1 : int(it - want.begin()));
            }
            EXPECT_EQ(known, got.size()) << where;
            EXPECT_GE(got.size() + 4, want.size()) << where;
        }
    }
}
