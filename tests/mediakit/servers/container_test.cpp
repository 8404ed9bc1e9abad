/*
 * Passes the frames of sample files through tracks, muxes them to FLV or fragmented MP4 in memory,
 * writes the result beside the sample and expects it to decode to the same hashes as the source.
 * The tracks go to the muxer before the opening bytes are made, and the frames follow. The last
 * test builds codec configuration records from parameter sets and parses them back.
 */
#include "media_file.h"

#include "mediakit/Extension/Track.h"
#include "mediakit/Extension/CodecConfig.h"
#include "mediakit/Flv/FlvMuxer.h"
#include "mediakit/Fmp4/Fmp4Muxer.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace mediakit;
using namespace mediakit::test;

namespace {

// Frames of a sample passed through the core's tracks, as a live source hands them on.
struct TrackedSample {
    std::vector<Track::Ptr> tracks;
    std::vector<Frame::Ptr> frames;
};

TrackedSample trackSample(const std::string &path) {
    TrackedSample s;
    std::map<CodecId, Track::Ptr> by_codec;
    for (auto &f : readFrames(path)) {
        // The first frame of a codec creates its track, so tracks are listed in order of first
        // appearance.
        auto &t = by_codec[f->getCodecId()];
        if (!t) {
            t = makeTrack(f->getCodecId(), 8000, 1);
            t->addDelegate([&s](const Frame::Ptr &out) {
                s.frames.push_back(Frame::getCacheAbleFrame(out));
                return true;
            });
            s.tracks.push_back(t);
        }
        t->inputFrame(f);
    }
    // Frames a track still holds back must come out before the return, or the last picture could
    // be missing.
    for (auto &t : s.tracks) t->flush();
    return s;
}

} // namespace

struct Case {
    const char *video, *audio;
};

TEST(FlvMuxer, FileDecodesLikeTheSource) {
    for (auto c : {Case{"h264", "aac"}, Case{"h264", "pcma"}, Case{"h264", "pcmu"}}) {
        SCOPED_TRACE(std::string(c.video) + "+" + c.audio);
        auto src = sampleFile(c.video, c.audio);
        auto sample = trackSample(src);
        std::string flv;
        FlvMuxer muxer([&](FlvTag &&tag) { appendFlvTag(flv, tag.type, tag.dts, tag.body); });
        for (auto &t : sample.tracks) ASSERT_TRUE(muxer.addTrack(t)) << t->getCodecName();
        // Assigning drops anything the callback appended during addTrack, so the header comes
        // first, then the configuration tags, then the media.
        flv = makeFlvHeader(true, true);
        for (auto &tag : muxer.configTags()) appendFlvTag(flv, tag.type, tag.dts, tag.body);
        for (auto &f : sample.frames) muxer.inputFrame(f);
        auto out = src + ".flv";
        // The temporary stream closes at the end of this statement, so the decoder below finds the
        // whole file.
        std::ofstream(out, std::ios::binary) << flv;
        auto want = decodedHashes("-i " + src, 'v');
        // Without this count, two failed decodes would compare equal as empty lists.
        ASSERT_EQ(want.size(), 50u);
        EXPECT_EQ(decodedHashes("-i " + out, 'v'), want);
        EXPECT_EQ(decodedHashes("-i " + out, 'a'), decodedHashes("-i " + src, 'a'));
    }
}

TEST(Fmp4Muxer, FragmentsDecodeLikeTheSource) {
    for (auto c : {Case{"h264", "aac"}, Case{"h265", "aac"}, Case{"h264", "pcma"}}) {
        SCOPED_TRACE(std::string(c.video) + "+" + c.audio);
        auto src = sampleFile(c.video, c.audio);
        auto sample = trackSample(src);
        Fmp4Muxer muxer;
        for (auto &t : sample.tracks) ASSERT_TRUE(muxer.addTrack(t)) << t->getCodecName();
        std::string mp4 = muxer.initSegment();
        size_t fragments = 0;
        for (auto &f : sample.frames) {
            fragments += muxer.fragment(*f, mp4) ? 1 : 0;
        }
        // One fragment per picture would give just 50, so other frames must yield some too.
        EXPECT_GT(fragments, 50u);
        auto out = src + ".mp4";
        std::ofstream(out, std::ios::binary) << mp4;
        auto want = decodedHashes("-i " + src, 'v');
        ASSERT_EQ(want.size(), 50u);
        EXPECT_EQ(decodedHashes("-i " + out, 'v'), want);
        EXPECT_EQ(decodedHashes("-i " + out, 'a'), decodedHashes("-i " + src, 'a'));
    }
}

TEST(CodecConfig, RecordsCarryParameterSets) {
    // Explicit lengths keep the zero bytes: as a plain C string, sps would end after 2 of its 6
    // bytes.
    std::string sps("\x67\x64\x00\x1F\xAC\xD9", 6), pps("\x68\xEB\xE3\xCB", 4);
    auto avcc = makeAvcConfig(sps, pps);
    EXPECT_EQ(avcc.substr(0, 4), std::string("\x01\x64\x00\x1F", 4));
    EXPECT_EQ(parseAvcConfig(avcc), (std::vector<std::string>{sps, pps}));
    std::string vps("\x40\x01\x0C", 3), hsps("\x42\x01\x01\x01\x60\x00\x00\x03\x00\x90\x00\x00\x03\x00\x00\x03\x00\x5D\xA0", 19),
        hpps("\x44\x01\xC1", 3);
    auto hvcc = makeHevcConfig(vps, hsps, hpps);
    ASSERT_FALSE(hvcc.empty());
    EXPECT_EQ(uint8_t(hvcc[1]), 0x01); // profile idc Main
    // The level is byte 17 of hsps; dropping the 0x03 at 7, 12 and 15 moves it to 14, the last of
    // the 12 bytes from 3 on that fill record bytes 1 to 12.
    EXPECT_EQ(uint8_t(hvcc[12]), 0x5D); // level 3.1 after removing emulation prevention
    EXPECT_EQ(parseHevcConfig(hvcc), (std::vector<std::string>{vps, hsps, hpps}));
    // Empty input, an SPS length of 0x0040 with no bytes behind it, and a lone byte.
    for (auto &bad : {std::string(), std::string("\x01\x64\x00\x1F\xFF\xE1\x00\x40", 8), std::string("\x02", 1)}) {
        EXPECT_TRUE(parseAvcConfig(bad).empty());
        EXPECT_TRUE(parseHevcConfig(bad).empty());
    }
}
