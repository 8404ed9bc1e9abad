// The TS demuxer on ffmpeg's TS and on TsMuxer's: tracks, stamps as fed, a 33-bit wrap, damage.

#include "TestUtil.h"

#include "FrameDigest.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Ts/DecoderImp.h"
#include "mediakit/Ts/TsMuxer.h"

#include <gtest/gtest.h>
#include <set>

using namespace mediakit;
using namespace testutil;

namespace {

// What the demuxer hands on.
class Capture : public MediaSinkInterface {
public:
    // The codec ids keep the order in which the tracks are announced, and the ffmpeg test compares
    // that order too.
    bool addTrack(const Track::Ptr &track) override {
        codecs.push_back(track->getCodecId());
        return true;
    }
    // Counted rather than flagged, so that a test can demand exactly one completion.
    void addTrackCompleted() override { ++completed; }
    // Only the codec list starts over; the frames and the completion count gathered so far stay.
    void resetTracks() override { codecs.clear(); }
    // The shared pointer is kept, not a copy of the bytes, and the tests read these frames after
    // demux has let its decoder go.
    bool inputFrame(const Frame::Ptr &frame) override {
        frames.push_back(frame);
        return true;
    }
    std::vector<CodecId> codecs;
    int completed = 0;
    std::vector<Frame::Ptr> frames;
};

std::vector<Frame::Ptr> ofType(const std::vector<Frame::Ptr> &frames, TrackType type) {
    std::vector<Frame::Ptr> out;
    for (auto &f : frames) {
        if (f->getTrackType() == type) out.push_back(f);
    }
    return out;
}

// Frames muxed by TsMuxer with a track for every codec present.
std::string muxTs(const std::vector<Frame::Ptr> &frames) {
    // Two passes over the frames: the first declares the tracks, in the order their codecs first
    // appear, and the second feeds the frames once the muxer knows every track.
    TsMuxer mux;
    std::set<CodecId> added;
    for (auto &f : frames) {
        // insert().second is true only for a codec not seen before, so no track is added twice.
        if (added.insert(f->getCodecId()).second) mux.addTrack(makeTrack(f->getCodecId()));
    }
    std::string out;
    mux.setOnWrite([&](const char *d, size_t n, uint64_t, bool) { out.append(d, n); });
    for (auto &f : frames) mux.inputFrame(f);
    return out;
}

// Feeds the bytes in pieces of step bytes.
Capture demux(const std::string &ts, size_t step, size_t *dropped = nullptr) {
    Capture sink;
    // The decoder is given the address of the local sink, so everything it has to deliver must
    // arrive before this function returns.
    auto decoder = DecoderImp::createDecoder(DecoderImp::decoder_ts, &sink);
    // step must not be zero, or pos would never move. The last piece may be shorter: 2068 bytes in
    // steps of 1000 go in as 1000, 1000 and 68.
    for (size_t pos = 0; pos < ts.size(); pos += step) {
        decoder->input(reinterpret_cast<const uint8_t *>(ts.data()) + pos, std::min(step, ts.size() - pos));
    }
    // Flushing comes before the count and the return, so whatever it still delivers or drops is
    // part of the result.
    decoder->flush();
    if (dropped) *dropped = decoder->droppedPackets();
    return sink;
}

// Frames with the stamps and bytes of the original, in order (video from the first key frame).
void expectSame(const std::vector<Frame::Ptr> &got, const std::vector<Frame::Ptr> &fed) {
    // A size mismatch leaves this helper at once, which keeps fed[i] in range below; the calling
    // test itself goes on.
    ASSERT_EQ(got.size(), fed.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->getCodecId(), fed[i]->getCodecId()) << i;
        EXPECT_EQ(got[i]->dts(), fed[i]->dts()) << i;
        EXPECT_EQ(got[i]->pts(), fed[i]->pts()) << i;
        EXPECT_EQ(gbdevice::frameDigest(*got[i]), gbdevice::frameDigest(*fed[i])) << i;
    }
}

std::vector<Frame::Ptr> fromFirstKey(const std::vector<Frame::Ptr> &frames) {
    // The search looks at frames of all tracks, so audio ahead of the first key frame goes as
    // well. Without a key frame the result is empty, and the callers that take front() or back()
    // rely on there being one.
    auto it = std::find_if(frames.begin(), frames.end(), [](const Frame::Ptr &f) { return f->keyFrame(); });
    return std::vector<Frame::Ptr>(it, frames.end());
}

TEST(TsDemux, FfmpegTsGivesItsTracksAndStamps) {
    const auto path = h264AacTs();
    // 1000 is no multiple of 188 (five packets and 60 bytes), so packets are split between input
    // calls.
    const auto sink = demux(readFile(path), 1000);
    EXPECT_EQ(sink.codecs, (std::vector<CodecId>{CodecH264, CodecAAC}));
    EXPECT_EQ(sink.completed, 1);
    const auto reference = readFrames(path);
    expectSame(ofType(sink.frames, TrackVideo), ofType(reference, TrackVideo));
    // ffmpeg packs several AAC frames into one PES: the same ADTS bytes, the first stamp of each
    std::string got, want;
    for (auto &f : ofType(sink.frames, TrackAudio)) got.append(f->data(), f->size());
    for (auto &f : ofType(reference, TrackAudio)) want.append(f->data(), f->size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(ofType(sink.frames, TrackAudio).front()->dts(), ofType(reference, TrackAudio).front()->dts());
}

TEST(TsDemux, TsMuxerOutputGivesTheFramesAsFed) {
    for (const auto &path : {h264AacTs(), h265G711Mkv()}) {
        const auto fed = fromFirstKey(readFrames(path));
        const std::string ts = muxTs(fed);
        // One whole packet per call, then single bytes, then 37 packets and 44 bytes of the next:
        // the result must not depend on how the input is cut.
        for (size_t step : {size_t(188), size_t(1), size_t(7000)}) {
            SCOPED_TRACE(path + " step " + std::to_string(step));
            // Starts at 1 so that the zero expected below must have been written by demux.
            size_t dropped = 1;
            const auto sink = demux(ts, step, &dropped);
            EXPECT_EQ(dropped, 0u);
            // Both tracks are compared in one list, so their interleaving has to survive as well.
            expectSame(sink.frames, fed);
        }
    }
}

TEST(TsDemux, StampsGoOnAcrossThe33BitWrap) {
    auto fed = fromFirstKey(readFrames(h264AacTs()));
    const uint64_t wrap_ms = (1ull << 33) / 90;  // 95443717 ms
    // The first frame is stamped 95442717 ms; one that came 1040 ms after it gets 95443757, just
    // past the wrap.
    const uint64_t base = wrap_ms - 1000;        // the wrap comes a second in
    const uint64_t first = fed.front()->dts();
    std::vector<Frame::Ptr> shifted;
    for (auto &f : fed) {
        shifted.push_back(FrameImp::create(f->getCodecId(), std::string(f->data(), f->size()), f->dts() - first + base,
                                           f->pts() - first + base, f->prefixSize()));
        // The key flag is copied by hand from the source frame, as create is given only the codec,
        // bytes, stamps and prefix size.
        std::static_pointer_cast<FrameImp>(shifted.back())->_key = f->keyFrame();
    }
    const auto sink = demux(muxTs(shifted), 188);
    ASSERT_EQ(sink.frames.size(), shifted.size());
    for (size_t i = 0; i < shifted.size(); ++i) {
        // 90 kHz stamps lose the part below a tick over the wrap: within one millisecond
        EXPECT_NEAR(double(sink.frames[i]->dts()), double(shifted[i]->dts()), 1.0) << i;
        EXPECT_NEAR(double(sink.frames[i]->pts()), double(shifted[i]->pts()), 1.0) << i;
    }
    // Shows that the stream really got past the wrap: with a second of input or less the loop
    // above would pass without ever crossing it.
    EXPECT_GT(sink.frames.back()->dts(), wrap_ms);
}

TEST(TsDemux, DamageIsDroppedAndCountedAndTheRestComesThrough) {
    const auto fed = fromFirstKey(readFrames(h264AacTs()));
    const std::string ts = muxTs(fed);
    const size_t packets = ts.size() / 188;
    const size_t middle = packets / 2;
    // Each damage is a function, so its copy of the stream is built only when its case runs. The
    // garbage consists of 77 TS sync bytes, so a sync byte alone does not mark a packet start
    // there. The short packet keeps 100 of its 188 bytes, which brings the next one 88 bytes
    // early.
    const struct {
        const char *name;
        std::function<std::string()> damage;
    } cases[] = {
        {"a packet lost", [&] { return ts.substr(0, middle * 188) + ts.substr((middle + 1) * 188); }},
        {"garbage between packets",
         [&] { return ts.substr(0, middle * 188) + std::string(77, '\x47') + ts.substr(middle * 188); }},
        {"a packet cut short", [&] { return ts.substr(0, middle * 188 + 100) + ts.substr((middle + 1) * 188); }},
        {"an errored packet",
         [&] {
             std::string t = ts;
             // The top bit of the second header byte is the transport error indicator of MPEG-TS;
             // or-ing it in leaves the PID and the other flags as they were.
             t[middle * 188 + 1] = char(t[middle * 188 + 1] | 0x80);
             return t;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t dropped = 0;
        const auto sink = demux(c.damage(), 1000, &dropped);
        EXPECT_GT(dropped, 0u);
        // at most the frames of the broken packet are gone; the last ones arrive as fed
        EXPECT_GE(sink.frames.size() + 2, fed.size());
        // With the check above, the count may run from two fewer to one more than was fed. The 2
        // is added on the left because an unsigned subtraction could wrap.
        EXPECT_LE(sink.frames.size(), fed.size() + 1);
        ASSERT_FALSE(sink.frames.empty());
        EXPECT_EQ(sink.frames.back()->dts(), fed.back()->dts());
        EXPECT_EQ(gbdevice::frameDigest(*sink.frames.back()), gbdevice::frameDigest(*fed.back()));
    }
}

}  // namespace
