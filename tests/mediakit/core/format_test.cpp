// Frames and tracks, PS demux/mux, TS mux: round trips on fixtures made by ffmpeg, checked by ffprobe.

#include "TestUtil.h"

#include "FrameDigest.h"
#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/Annexb.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Ps/PsDemuxer.h"
#include "mediakit/Ps/PsMuxer.h"
#include "mediakit/Ts/TsMuxer.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>

using namespace mediakit;
using namespace testutil;

namespace {

// Each unit becomes "prefix length:bytes without the start code", so a comparison covers both the
// cut and the kind of start code. In such a string the NAL header byte is at index 2.
std::vector<std::string> splitNals(const std::string &data) {
    std::vector<std::string> out;
    splitH264(data.data(), data.size(), [&](const char *p, size_t n, size_t prefix) {
        out.push_back(std::to_string(prefix) + ":" + std::string(p + prefix, n - prefix));
    });
    return out;
}

// Keeps every frame the track hands on.
void keepFrames(FrameDispatcher &track, std::vector<Frame::Ptr> &out) {
    // The delegate refers to the caller's vector, which must outlive all input to the track and
    // its flush.
    track.addDelegate([&out](const Frame::Ptr &f) {
        out.push_back(f);
        return true;
    });
}

// Muxes frames to PS with tracks for every codec present.
std::string muxPs(const std::vector<Frame::Ptr> &frames, size_t max_pes = 0, const std::string &garbage = "") {
    // Tracks are collected in a first pass over the frames, so the muxer knows all of them before
    // the first frame goes in. A max_pes of 0 keeps the muxer's own limit.
    PsMuxer mux;
    if (max_pes) {
        mux.setMaxPesPayload(max_pes);
    }
    std::map<CodecId, bool> added;
    for (auto &f : frames) {
        if (!added[f->getCodecId()]) {
            added[f->getCodecId()] = true;
            mux.addTrack(makeTrack(f->getCodecId()));
        }
    }
    std::string out;
    mux.setOnWrite([&](const char *d, size_t n, uint64_t, bool) {
        // Garbage goes in front of each written chunk, so it also stands before the very first
        // one.
        out += garbage;
        out.append(d, n);
    });
    for (auto &f : frames) {
        mux.inputFrame(f);
    }
    return out;
}

// Feeds the stream in pieces of 1 to 3000 bytes, cut the same way for the same seed, so a failure
// can be repeated. A caller that wants the counters passes its own demuxer; its callback refers to
// a local vector here, so that demuxer must not be fed again after the return.
std::vector<Frame::Ptr> demuxPs(const std::string &ps, unsigned seed, PsDemuxer *demuxer_out = nullptr) {
    PsDemuxer local;
    auto &demuxer = demuxer_out ? *demuxer_out : local;
    std::vector<Frame::Ptr> frames;
    demuxer.setOnFrame([&](const Frame::Ptr &f) { frames.push_back(f); });
    std::mt19937 rng(seed);
    size_t pos = 0;
    while (pos < ps.size()) {
        size_t n = std::min<size_t>(ps.size() - pos, 1 + rng() % 3000);
        demuxer.input(ps.data() + pos, n);
        pos += n;
    }
    // The last frame has nothing after it to show that it is complete, so it needs the flush.
    demuxer.flush();
    return frames;
}

std::vector<Frame::Ptr> onlyVideo(const std::vector<Frame::Ptr> &frames) {
    std::vector<Frame::Ptr> out;
    for (auto &f : frames) {
        if (f->getTrackType() == TrackVideo) {
            out.push_back(f);
        }
    }
    return out;
}

} // namespace

// The cases cover both start code lengths, bytes before the first start code (prefix 0), zeros at
// the end, and data with no start code. In the third, four zeros stand before the 01: three belong
// to the 4-byte start code, and the remaining one is padding that is not part of the first unit.
// The lengths are given explicitly because the literals contain zero bytes.
TEST(AnnexB, SplitsUnitsWithEitherStartCode) {
    struct Case {
        std::string in;
        std::vector<std::string> nals;
    } cases[] = {
        {std::string("\x00\x00\x00\x01\x67\xaa\x00\x00\x01\x68\xbb", 11), {"4:\x67\xaa", "3:\x68\xbb"}},
        {std::string("\xff\xee\x00\x00\x01\x65\x01\x00\x00", 9), {"0:\xff\xee", "3:\x65\x01"}},
        {std::string("\x00\x00\x01\x41\x00\x00\x00\x00\x01\x41\x02", 11), {"3:\x41", "4:\x41\x02"}},
        {std::string("\x11\x22", 2), {"0:\x11\x22"}},
    };
    for (auto &c : cases) {
        EXPECT_EQ(splitNals(c.in), c.nals);
    }
}

// The start-code search takes long strides over coded data; it must find what a byte-by-byte
// search finds from every place, whatever the alignment and however near the end.
TEST(AnnexB, StartCodeSearchMatchesAPlainScan) {
    // The reference search. A zero in front makes the start code 4 bytes long, but only if it lies
    // inside the searched range: in 00 00 00 01 a search from offset 0 returns 0 with prefix 4,
    // and one from offset 1 returns 1 with prefix 3.
    auto plain = [](const char *ptr, const char *end, size_t *prefix) {
        for (const char *q = ptr; end - q >= 3; ++q) {
            if (q[0] == 0 && q[1] == 0 && q[2] == 1) {
                bool four = q > ptr && q[-1] == 0;
                *prefix = four ? 4 : 3;
                return four ? q - 1 : q;
            }
        }
        return end;
    };
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // bytes drawn mostly from {0, 1} so start codes, near misses and zero runs are common
        std::string data(size_t(rng() % 100), '\0');
        for (auto &c : data) {
            auto r = rng() % 8;
            c = char(r < 4 ? 0 : r < 6 ? 1 : rng());
        }
        const char *begin = data.data(), *end = begin + data.size();
        // The end itself is a valid starting place, so empty ranges are covered as well.
        for (const char *from = begin; from <= end; ++from) {
            size_t want_prefix = 0, got_prefix = 0;
            auto want = plain(from, end, &want_prefix);
            auto got = findNalStart(from, end, &got_prefix);
            ASSERT_EQ(got - begin, want - begin) << "round " << round << " from " << (from - begin);
            // Without a match the reference leaves the prefix untouched, so there is nothing to
            // compare.
            if (want != end) {
                ASSERT_EQ(got_prefix, want_prefix);
            }
        }
    }
}

TEST(Tracks, SlicesOfOnePictureBecomeOneFrameWithParameterSets) {
    auto frames = readFrames(h264SlicesTs());
    ASSERT_GT(frames.size(), 40u);
    H264Track track;
    std::vector<Frame::Ptr> out;
    keepFrames(track, out);
    // No parameter set has been seen yet.
    EXPECT_FALSE(track.ready());
    size_t slices = 0;
    for (auto &f : frames) {
        // one NAL unit per input, as an RTP depacketiser would hand them over
        std::string data(f->data(), f->size());
        splitH264(data.data(), data.size(), [&](const char *p, size_t n, size_t) {
            auto nal = FrameImp::create(CodecH264, std::string(p, n), f->dts(), f->pts(), 0);
            // Counts slices, NAL types 1 and 5. The header byte follows the start code, at index 3
            // when the third byte is already the 01 and at index 4 otherwise.
            slices += (p[n > 3 && p[2] == 1 ? 3 : 4] & 0x1f) == 1 || (p[n > 3 && p[2] == 1 ? 3 : 4] & 0x1f) == 5;
            track.inputFrame(nal);
        });
    }
    track.flush();
    // Shows that the input really was cut into at least four slices per picture; otherwise the
    // equal counts below would prove nothing about joining them.
    EXPECT_GE(slices, frames.size() * 4);
    ASSERT_EQ(out.size(), frames.size());
    EXPECT_EQ(digests(out), digests(frames));
    EXPECT_TRUE(track.ready());
    EXPECT_EQ(track.getVideoWidth(), 320);
    EXPECT_EQ(track.getVideoHeight(), 240);
    EXPECT_NEAR(track.getVideoFps(), 25.0, 0.5);
    size_t keys = 0;
    for (auto &f : out) {
        if (!f->keyFrame()) {
            continue;
        }
        ++keys;
        // parameter sets come before the first slice of every key picture
        std::vector<int> types;
        for (auto &nal : splitNals(std::string(f->data(), f->size()))) {
            types.push_back(nal[2] & 0x1f);
        }
        // Type 5 is a key slice, 7 the sequence and 8 the picture parameter set. The two searches
        // stop at the first slice, so a set that comes later counts as missing.
        auto first_slice = std::find(types.begin(), types.end(), 5);
        EXPECT_NE(std::find(types.begin(), first_slice, 7), first_slice);
        EXPECT_NE(std::find(types.begin(), first_slice, 8), first_slice);
    }
    // Two seconds at 25 fps are 50 pictures; with a key picture every 25 the keys are 0 and 25,
    // and 25 pictures of 40 ms make the interval of 1000 ms.
    EXPECT_EQ(keys, 2u);
    EXPECT_EQ(track.getVideoKeyFrames(), 2u);
    EXPECT_EQ(track.getVideoGopSize(), 25u);
    EXPECT_EQ(track.getVideoGopInterval(), 1000u);
}

// Pictures from a track say where their units begin, so muxers need not look for start codes: the
// index must give what a scan gives, also when the track puts remembered parameter sets in front,
// and a picture of more units than an index holds has none.
TEST(Tracks, PicturesIndexTheirUnitsAsAScanFindsThem) {
    auto frames = readFrames(h264SlicesTs());
    ASSERT_GT(frames.size(), 30u);
    H264Track track;
    std::vector<Frame::Ptr> out;
    keepFrames(track, out);
    size_t keys = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto &f = frames[i];
        // The counter moves on key pictures only, as the right side is skipped for others. The
        // first key compares 0 > 0 and keeps its sets, which the track must remember for the
        // second.
        bool key = f->keyFrame() && keys++ > 0; // a later key picture: its parameter sets left out
        bool crowded = i == 3;                  // a picture with many SEI units in front
        std::string data;
        if (crowded) {
            // Twenty SEI units (type 6) push the picture past what an index holds. The length of 8
            // is needed because the literal begins with zeros.
            for (int n = 0; n < 20; ++n) data += std::string("\0\0\0\x01\x06\x05\x01\x80", 8);
        }
        splitH264(f->data(), f->size(), [&](const char *p, size_t n, size_t prefix) {
            int type = p[prefix] & 0x1f;
            // Units are copied together with their start codes, so the rebuilt picture can be
            // split again.
            if (!key || (type != 7 && type != 8)) data.append(p, n);
        });
        track.inputFrame(FrameImp::create(CodecH264, data, f->dts(), f->pts(), 4));
    }
    track.flush();
    ASSERT_EQ(out.size(), frames.size());
    ASSERT_EQ(keys, 2u);
    // Lists the units in the same form as splitNals(), but through forEachNal(), which gets the
    // frame itself and so can use its index.
    auto indexed = [](const Frame &f) {
        std::vector<std::string> units;
        forEachNal(f, [&](const char *p, size_t n, size_t prefix) {
            units.push_back(std::to_string(prefix) + ":" + std::string(p + prefix, n - prefix));
        });
        return units;
    };
    size_t with_index = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        auto &f = *out[i];
        SCOPED_TRACE(i);
        // Picture 3 alone has no index; the comparison below still holds for it, so walking its
        // units has to work without one.
        EXPECT_EQ(f.nalIndex() == nullptr, i == 3);
        with_index += f.nalIndex() != nullptr;
        EXPECT_EQ(indexed(f), splitNals(std::string(f.data(), f.size())));
        if (f.keyFrame()) {
            // the second one has its parameter sets only because the track put them in
            auto units = splitNals(std::string(f.data(), f.size()));
            EXPECT_TRUE(std::any_of(units.begin(), units.end(), [](auto &u) { return u.substr(0, 3) == "4:\x67"; }));
        }
    }
    EXPECT_EQ(with_index, out.size() - 1);
}

TEST(Tracks, PictureKeepsItsSlicesPresentationTimeWhenParameterSetsComeAlone) {
    auto frames = readFrames(h264SlicesTs());
    ASSERT_FALSE(frames.empty());
    H264Track track;
    std::vector<Frame::Ptr> out;
    keepFrames(track, out);
    // parameter sets handed over on their own with pts = dts, then the picture with its own pts
    std::string data(frames[0]->data(), frames[0]->size());
    std::string params, slices;
    // Everything that is not a parameter set, SEI units included, goes with the slices.
    splitH264(data.data(), data.size(), [&](const char *p, size_t n, size_t prefix) {
        int type = p[prefix] & 0x1f;
        (type == 7 || type == 8 ? params : slices).append(p, n);
    });
    ASSERT_FALSE(params.empty());
    track.inputFrame(FrameImp::create(CodecH264, params, 40, 40, 0));
    // Both inputs share dts 40 and so form one picture. Their pts differ, 40 against 120, which
    // shows whose time the result carries.
    track.inputFrame(FrameImp::create(CodecH264, slices, 40, 120, 0));
    track.flush();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->dts(), 40u);
    EXPECT_EQ(out[0]->pts(), 120u);
    EXPECT_TRUE(out[0]->keyFrame());
}

// The size can come only from the parameter sets in the stream, as the track is created without
// any. The track has to be ready without a flush.
TEST(Tracks, H265ParameterSetsGiveSize) {
    H265Track track;
    for (auto &f : onlyVideo(readFrames(h265G711Mkv()))) {
        track.inputFrame(f);
    }
    EXPECT_TRUE(track.ready());
    EXPECT_EQ(track.getVideoWidth(), 320);
    EXPECT_EQ(track.getVideoHeight(), 240);
    EXPECT_FALSE(track.getVps().empty());
}

// A damaged parameter set never replaces the stored one (the key picture gets the stored set in its
// place), and a key picture whose slice header does not parse is no key picture.
TEST(Tracks, DamagedParameterSetsAndKeySlicesAreKeptOut) {
    // One kind of damage: units of this type are cut to the first few bytes, counted from the NAL
    // header. Keeping 1 byte in H.264 or 2 in H.265 leaves the bare header.
    struct Case {
        const char *name;
        int type;          // NAL type damaged
        size_t keep;       // bytes kept of it
        bool stays_key;
    };
    struct Codec {
        CodecId codec;
        std::string (*file)();
        std::vector<Case> cases;
    } codecs[] = {
        {CodecH264, h264AacTs, {{"sps", 7, 3, true}, {"pps", 8, 1, true}, {"idr", 5, 1, false}}},
        {CodecH265, h265G711Mkv, {{"vps", 32, 2, true}, {"sps", 33, 5, true}, {"pps", 34, 2, true}, {"idr", 19, 2, false}}},
    };
    // H.264 keeps the type in the low 5 bits, so 0x67 gives 7. H.265 keeps it in the 6 bits above
    // the lowest one, so 0x40 gives 32.
    auto typeOf = [](CodecId codec, const char *nal) {
        return codec == CodecH265 ? (uint8_t(nal[0]) >> 1) & 0x3f : uint8_t(nal[0]) & 0x1f;
    };
    for (auto &c : codecs) {
        auto frames = onlyVideo(readFrames(c.file()));
        std::vector<size_t> keys;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i]->keyFrame()) keys.push_back(i);
        }
        // The damage goes into the second key picture, so the first must have supplied good sets
        // before it.
        ASSERT_GE(keys.size(), 2u);
        for (auto &d : c.cases) {
            SCOPED_TRACE(std::string(getCodecName(c.codec)) + " " + d.name);
            auto track = std::static_pointer_cast<NalVideoTrack>(makeTrack(c.codec));
            // This track gets the same frames undamaged and serves as the reference for the key
            // picture count.
            auto good = std::static_pointer_cast<NalVideoTrack>(makeTrack(c.codec));
            std::vector<Frame::Ptr> out;
            keepFrames(*track, out);
            for (size_t i = 0; i < frames.size(); ++i) {
                good->inputFrame(frames[i]);
                auto f = frames[i];
                if (i == keys[1]) {
                    std::string damaged;
                    int hits = 0;
                    splitH264(f->data(), f->size(), [&](const char *p, size_t n, size_t prefix) {
                        std::string nal(p + prefix, n - prefix);
                        int type = typeOf(c.codec, nal.data());
                        // In H.265 a key picture may use any slice type from 16 to 21, so the 19
                        // in the table stands for that whole range.
                        if (type == d.type || (d.type == 19 && type >= 16 && type <= 21)) {
                            nal.resize(d.keep);
                            ++hits;
                        }
                        // Every unit is written back with a 4-byte start code, whatever it had
                        // before, which matches the 4 passed to create() below.
                        damaged += std::string("\0\0\0\1", 4) + nal;
                    });
                    // Guards against a case that damages nothing and would pass for the wrong
                    // reason.
                    ASSERT_GT(hits, 0);
                    f = FrameImp::create(c.codec, damaged, f->dts(), f->pts(), 4);
                }
                track->inputFrame(f);
            }
            track->flush();
            good->flush();
            ASSERT_EQ(out.size(), frames.size());
            EXPECT_EQ(out[keys[1]]->keyFrame(), d.stays_key);
            // A damaged key slice costs this track exactly one key picture against the reference;
            // damaged parameter sets cost none.
            EXPECT_EQ(track->getVideoKeyFrames() + (d.stays_key ? 0 : 1), good->getVideoKeyFrames());
            EXPECT_EQ(track->getVideoWidth(), 320);
            // the stored sets are the good ones, and the key picture carries only those
            std::map<int, std::string> stored;
            // The first key picture was never damaged, so its sets are the expected ones. Slices
            // land in the map too, but only parameter types are looked up.
            splitH264(out[keys[0]]->data(), out[keys[0]]->size(), [&](const char *p, size_t n, size_t prefix) {
                std::string nal(p + prefix, n - prefix);
                stored[typeOf(c.codec, nal.data())] = nal;
            });
            size_t sets = 0;
            splitH264(out[keys[1]]->data(), out[keys[1]]->size(), [&](const char *p, size_t n, size_t prefix) {
                std::string nal(p + prefix, n - prefix);
                int type = typeOf(c.codec, nal.data());
                bool param = c.codec == CodecH265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
                if (param) {
                    ++sets;
                    EXPECT_EQ(nal, stored[type]) << type;
                }
            });
            // An exact count: VPS, SPS and PPS for H.265, the last two for H.264. A damaged set
            // left in beside the stored one would raise it.
            EXPECT_EQ(sets, c.codec == CodecH265 ? 3u : 2u);
        }
    }
}

TEST(Tracks, AacSplitsAdtsAndLearnsConfig) {
    AacConfig cfg{2, 8000, 1};
    auto config = makeAacConfig(cfg);
    // Two complete ADTS frames in one input, with payloads of 3 and 2 bytes; the track has to cut
    // them apart.
    std::string two = makeAdtsHeader(config, 3) + "abc" + makeAdtsHeader(config, 2) + "de";
    AACTrack track;
    std::vector<Frame::Ptr> out;
    keepFrames(track, out);
    track.inputFrame(FrameImp::create(CodecAAC, two, 1000, 1000, 7));
    track.inputFrame(FrameImp::create(CodecAAC, "raw", 2000, 2000, 0)); // raw payload gets a header
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->dts(), 1000u);
    // The second frame has no time of its own in the input. It is worked out as 1000 + 1024 * 1000
    // / 8000 = 1128 ms.
    EXPECT_EQ(out[1]->dts(), 1128u); // 1024 samples at 8 kHz
    // Skips the 7-byte ADTS header.
    EXPECT_EQ(std::string(out[1]->data() + 7, 2), "de");
    EXPECT_EQ(std::string(out[2]->data(), out[2]->size()), makeAdtsHeader(config, 3) + "raw");
    EXPECT_TRUE(track.ready());
    EXPECT_EQ(track.getAudioSampleRate(), 8000);
    EXPECT_EQ(track.getAudioChannel(), 1);
}

// The file is given as a function, not a path, so ffmpeg runs inside the test and not while the
// parameters are being registered. A null audio_codec means that ffprobe's view of the audio is
// not checked.
struct RoundTrip {
    const char *name;
    std::string (*file)();
    const char *video_codec;
    const char *audio_codec;
};

class PsRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PsRoundTrip, DemuxGivesBackEveryFrameAndFfprobeReadsIt) {
    auto frames = readFrames(GetParam().file());
    // Video alone makes 50 frames, so more than 50 means that audio was read as well.
    ASSERT_GT(frames.size(), 50u);
    auto ps = muxPs(frames);
    auto back = demuxPs(ps, 7);
    // Compares track, dts and content of every frame, each track in its own order, so audio and
    // video may be interleaved differently after the round trip.
    EXPECT_EQ(digests(back), digests(frames));

    auto path = tempPath(std::string(GetParam().name) + ".mpg");
    writeFile(path, ps);
    auto info = probe(path, "-f mpeg");
    std::map<std::string, Json::Value> by_type;
    for (auto &s : info["streams"]) {
        // Streams are looked up by type because their order in the report is not fixed here. Each
        // file has at most one of each.
        by_type[s["codec_type"].asString()] = s;
    }
    EXPECT_EQ(by_type["video"]["codec_name"].asString(), GetParam().video_codec);
    EXPECT_EQ(by_type["video"]["width"].asInt(), 320);
    EXPECT_EQ(by_type["video"]["height"].asInt(), 240);
    // ffprobe reports this count as a string, hence the comparison of text.
    EXPECT_EQ(by_type["video"]["nb_read_frames"].asString(), std::to_string(onlyVideo(frames).size()));
    if (GetParam().audio_codec) {
        EXPECT_EQ(by_type["audio"]["codec_name"].asString(), GetParam().audio_codec);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PsRoundTrip,
                         ::testing::Values(RoundTrip{"h264_aac", h264AacTs, "h264", "aac"},
                                           RoundTrip{"h265_g711a", h265G711Mkv, "hevc", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

// The junk holds a false video start code, 00 00 01 e0, and ends in two zeros that run into the
// real start code after it. The limit of 700 bytes also spreads larger pictures over several PES
// packets.
TEST(PsDemux, SmallPesAndGarbageBetweenPacksLoseNothing) {
    auto frames = readFrames(h264AacTs());
    const char junk[] = "\x12\x34\x56\x00\x00\x01\xe0junk\x00\x00";
    std::string garbage(junk, sizeof(junk) - 1);
    auto ps = muxPs(frames, 700, garbage);
    PsDemuxer demuxer;
    auto back = demuxPs(ps, 3, &demuxer);
    EXPECT_EQ(digests(back), digests(frames));
    // Each frame causes at least one write with 13 junk bytes in front, which gives the lower
    // bound.
    EXPECT_GE(demuxer.garbageBytes(), frames.size() * garbage.size());
}

// Damages the length of one unit and then feeds the same stream in four piece sizes. The demuxer
// has to find its way back at the next pack header, and the result must not depend on where the
// input was cut.
TEST(PsDemux, UnitLongerThanItsPackIsSkippedHoweverTheInputIsCut) {
    auto source = onlyVideo(readFrames(h264AacTs()));
    auto ps = muxPs(source);
    // a video unit in the middle claims more bytes than come before the next pack header
    size_t at = ps.find(std::string("\0\0\1\xe0", 4), ps.size() / 2);
    ASSERT_NE(at, std::string::npos);
    // These two bytes are the PES length, now 65535.
    ps[at + 4] = ps[at + 5] = '\xff';
    // Makes sure a pack header follows, as there would be nothing to recover at otherwise.
    ASSERT_NE(ps.find(std::string("\0\0\1\xba", 4), at), std::string::npos);
    std::vector<std::vector<std::string>> seen;
    for (size_t piece : {1, 2, 7, 1400}) {
        PsDemuxer demuxer;
        std::vector<Frame::Ptr> back;
        demuxer.setOnFrame([&](const Frame::Ptr &f) { back.push_back(f); });
        for (size_t pos = 0; pos < ps.size(); pos += piece) {
            demuxer.input(ps.data() + pos, std::min(piece, ps.size() - pos));
        }
        demuxer.flush();
        // only the pictures around the damaged unit are lost, whatever the pieces
        EXPECT_GE(back.size() + 2, source.size()) << piece;
        EXPECT_EQ(gbdevice::frameDigest(*back.back()), gbdevice::frameDigest(*source.back())) << piece;
        seen.push_back(digests(back));
    }
    // All four runs must equal the first one, including what they lost.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), ptrdiff_t(seen.size()));
}

TEST(PsDemux, ReadsProgramStreamsFfmpegWrote) {
    auto source = onlyVideo(readFrames(h264AacTs()));
    for (const char *format : {"vob", "mpeg"}) {
        // Copying the video without encoding it again keeps the coded pictures, so they can be
        // compared with the source. Audio is left out.
        auto path = fixture(std::string("ffmpeg_") + format + ".mpg",
                            "-i " + h264AacTs() + " -an -c:v copy -f " + format);
        // this muxer may start several pictures in one PES: the track cuts them apart
        H264Track track;
        std::vector<Frame::Ptr> back;
        keepFrames(track, back);
        for (auto &f : demuxPs(readFile(path), 11)) {
            track.inputFrame(f);
        }
        track.flush();
        ASSERT_EQ(back.size(), source.size()) << format;
        for (size_t i = 0; i < back.size(); ++i) {
            // Compares content only, without the dts that digests() would add.
            EXPECT_EQ(gbdevice::frameDigest(*back[i]), gbdevice::frameDigest(*source[i])) << format << " " << i;
        }
    }
}

// Checks the TS output on two levels: the packet headers are read directly here, and ffprobe then
// decodes the whole file.
TEST(TsMux, FfprobeReadsTracksAndCountersRunInOrder) {
    auto frames = readFrames(h264AacTs());
    TsMuxer mux;
    mux.addTrack(makeTrack(CodecH264));
    mux.addTrack(makeTrack(CodecAAC));
    std::string ts;
    size_t key_chunks = 0, key_chunks_with_pat = 0;
    mux.setOnWrite([&](const char *d, size_t n, uint64_t, bool key) {
        // Every write must hold whole 188-byte packets, so a receiver can join at any chunk.
        EXPECT_EQ(n % 188, 0u);
        if (key) {
            ++key_chunks;
            // The packet id is 0 for the PAT. A chunk marked as key has to begin with it, so that
            // a player starting there learns the programme at once.
            key_chunks_with_pat += (uint8_t(d[1]) & 0x1f) == 0 && d[2] == 0;
        }
        ts.append(d, n);
    });
    for (auto &f : frames) {
        mux.inputFrame(f);
    }
    EXPECT_EQ(key_chunks, 2u);
    EXPECT_EQ(key_chunks_with_pat, key_chunks);
    std::map<int, int> cc;
    for (size_t pos = 0; pos + 188 <= ts.size(); pos += 188) {
        auto p = reinterpret_cast<const uint8_t *>(ts.data() + pos);
        ASSERT_EQ(p[0], 0x47);
        // The packet id has 13 bits: the low 5 of the second byte and all of the third. Bytes 0x41
        // 0x00 give 256.
        int pid = ((p[1] & 0x1f) << 8) | p[2];
        int c = p[3] & 0x0f;
        if (cc.count(pid)) {
            // The counter has 4 bits and runs separately for each packet id, so 15 is followed by
            // 0. By the TS standard it advances only on packets with payload, so a packet without
            // payload would fail this check.
            EXPECT_EQ(c, (cc[pid] + 1) & 0x0f) << "pid " << pid;
        }
        cc[pid] = c;
    }
    auto path = tempPath("mux.ts");
    writeFile(path, ts);
    auto info = probe(path);
    // The streams are expected in the order in which the tracks were added, video first.
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["codec_name"].asString(), "h264");
    EXPECT_EQ(info["streams"][0]["width"].asInt(), 320);
    EXPECT_EQ(info["streams"][0]["nb_read_frames"].asString(), std::to_string(onlyVideo(frames).size()));
    EXPECT_EQ(info["streams"][1]["codec_name"].asString(), "aac");
}
