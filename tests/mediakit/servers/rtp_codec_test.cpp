/*
 * Tests RTP packing and unpacking in memory: frames built here pass through an encoder, and its
 * packets are parsed and handed to the matching decoder. The video tests collect the packets
 * first, so they can be counted, inspected or left out, while the audio test feeds the decoder
 * from inside the encoder's callback. Nothing is flushed, so each expected frame must come out
 * once its packets are in.
 */
#include "mediakit/Rtp/AudioRtp.h"
#include "mediakit/Rtp/NalRtp.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mediakit;

namespace {

// Body bytes are (i * 7 + seed) % 251 + 1, always 1 to 251, so no zero byte can form an Annex B
// start code inside the body. With seed 1 the first one is 9.
std::string nal(int header, size_t size, int seed) {
    std::string n;
    n.push_back(char(header));
    for (size_t i = 1; i < size; ++i) n.push_back(char((i * 7 + seed) % 251 + 1));
    return n;
}

std::string h265nal(int type, size_t size, int seed) {
    // The H.265 type sits above the lowest bit of the first header byte, so type 19 becomes 0x26.
    // The second header byte replaces a body byte, so size must be at least 2.
    std::string n = nal(type << 1, size, seed);
    n[1] = 1;
    return n;
}

std::string annexb(const std::vector<std::string> &nals) {
    std::string out;
    // The explicit length is needed because the start code begins with zero bytes, where a plain C
    // string would end.
    for (auto &n : nals) out += std::string("\0\0\0\1", 4) + n;
    return out;
}

struct Captured {
    std::vector<std::string> packets;
};

// Runs a whole access unit through encoder and decoder and returns what comes out.
std::vector<std::pair<std::string, bool>> roundTrip(NalCodec codec, const std::vector<std::string> &au,
                                                    size_t mtu, std::vector<std::string> *wire = nullptr) {
    NalRtpEncoder enc(codec, 0x1234, 96, mtu);
    std::vector<std::string> pkts;
    enc.setOutput([&](const char *p, size_t n, bool) { pkts.emplace_back(p, n); });
    auto data = annexb(au);
    enc.inputFrame(reinterpret_cast<const uint8_t *>(data.data()), data.size(), 40, true);
    NalRtpDecoder dec(codec);
    std::vector<std::pair<std::string, bool>> out;
    dec.setOutput([&](std::string f, uint64_t pts, bool key) {
        EXPECT_EQ(pts, 40u);
        out.emplace_back(std::move(f), key);
    });
    for (auto &p : pkts) {
        RtpInfo info;
        EXPECT_TRUE(parseRtp(p.data(), p.size(), info));
        EXPECT_LE(info.payload_size, mtu);
        dec.inputRtp(info);
    }
    if (wire) *wire = pkts;
    return out;
}

} // namespace

TEST(NalRtp, RoundTripKeepsAccessUnits) {
    struct Case {
        const char *name;
        NalCodec codec;
        std::vector<std::string> au;
        size_t mtu;
        size_t packets; // expected packet count
    };
    // Fragment counts leave out the NAL header and subtract the per-packet fragment header. For
    // H.264 that is 4999 / 1398, rounded up to 4, and 99 / 8, rounded up to 13; for H.265 it is
    // 2998 / 1397, rounded up to 3. The 1400-byte unit equals the MTU and still travels whole.
    const std::vector<Case> cases = {
        // SPS + PPS aggregate into one STAP-A, the IDR is cut into FU-A pieces
        {"h264 stap+fu", NalCodec::H264, {nal(0x67, 20, 1), nal(0x68, 6, 2), nal(0x65, 5000, 3)}, 1400, 1 + 4},
        {"h264 single", NalCodec::H264, {nal(0x41, 900, 4)}, 1400, 1},
        {"h264 tiny mtu", NalCodec::H264, {nal(0x65, 100, 5)}, 10, 13},
        {"h265 ap+fu", NalCodec::H265, {h265nal(32, 24, 1), h265nal(33, 40, 2), h265nal(34, 8, 3), h265nal(19, 3000, 4)},
         1400, 1 + 3},
        {"h265 single", NalCodec::H265, {h265nal(1, 1400, 5)}, 1400, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> wire;
        auto out = roundTrip(c.codec, c.au, c.mtu, &wire);
        EXPECT_EQ(wire.size(), c.packets);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].first, annexb(c.au));
        bool key = c.codec == NalCodec::H264 ? (uint8_t(c.au.back()[0]) & 0x1F) == 5
                                              : ((uint8_t(c.au.back()[0]) >> 1) & 0x3F) == 19;
        EXPECT_EQ(out[0].second, key);
        // only the last packet of the access unit carries the marker
        for (size_t i = 0; i < wire.size(); ++i) {
            RtpInfo info;
            ASSERT_TRUE(parseRtp(wire[i].data(), wire[i].size(), info));
            EXPECT_EQ(info.marker, i + 1 == wire.size());
            // A new encoder counts from 0, and all packets of one access unit share a stamp on the
            // 90 kHz clock: 40 ms is 3600.
            EXPECT_EQ(info.seq, i);
            EXPECT_EQ(info.stamp, 40u * 90);
        }
    }
}

TEST(NalRtp, LostFragmentDropsOnlyThatUnit) {
    // The 500-byte NAL needs 499 / 98, rounded up to 6 fragments (indexes 0 to 5), and the 50-byte
    // one is packet 6. Skipping index 2 leaves the first picture's start and end in place.
    NalRtpEncoder enc(NalCodec::H264, 1, 96, 100);
    std::vector<std::string> pkts;
    enc.setOutput([&](const char *p, size_t n, bool) { pkts.emplace_back(p, n); });
    auto first = annexb({nal(0x65, 500, 1)});
    auto second = annexb({nal(0x41, 50, 2)});
    enc.inputFrame(reinterpret_cast<const uint8_t *>(first.data()), first.size(), 0, true);
    enc.inputFrame(reinterpret_cast<const uint8_t *>(second.data()), second.size(), 40, false);
    NalRtpDecoder dec(NalCodec::H264);
    std::vector<std::string> out;
    dec.setOutput([&](std::string f, uint64_t, bool) { out.push_back(f); });
    for (size_t i = 0; i < pkts.size(); ++i) {
        if (i == 2) continue; // a middle fragment of the first picture
        RtpInfo info;
        ASSERT_TRUE(parseRtp(pkts[i].data(), pkts[i].size(), info));
        dec.inputRtp(info);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], second);
    EXPECT_GE(dec.dropped(), 1u);
}

TEST(AudioRtp, AacAndG711RoundTrip) {
    for (size_t size : {200u, 3000u}) { // one packet, and a fragmented frame
        SCOPED_TRACE(size);
        AacRtpEncoder enc(7, 44100, 97, 1400);
        AacRtpDecoder dec(44100);
        std::string frame = nal(0x21, size, 9);
        std::vector<std::pair<std::string, uint64_t>> out;
        dec.setOutput([&](std::string raw, uint64_t pts) { out.emplace_back(raw, pts); });
        enc.setOutput([&](const char *p, size_t n, bool) {
            RtpInfo info;
            ASSERT_TRUE(parseRtp(p, n, info));
            dec.inputRtp(info);
        });
        enc.inputFrame(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), 1000);
        // A short frame after the fragmented one shows that no old pieces leak into it. 1023 ms is
        // 45114.3 ticks at 44100 Hz, so its time may come back slightly off, while 1000 ms is
        // exactly 44100.
        enc.inputFrame(reinterpret_cast<const uint8_t *>(frame.data()), 100, 1023);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].first, frame);
        EXPECT_EQ(out[0].second, 1000u);
        EXPECT_EQ(out[1].first, frame.substr(0, 100));
        EXPECT_NEAR(double(out[1].second), 1023, 1);
    }
    // At 8000 one-byte samples a second, 160 bytes last 20 ms. The 400 bytes leave as 160, 160 and
    // 80, and the short tail is sent without waiting for more input.
    G711RtpEncoder enc(3, 8, 8000, 160);
    G711RtpDecoder dec(8000);
    std::string all, samples = nal(0x55, 400, 3);
    std::vector<uint64_t> stamps;
    dec.setOutput([&](std::string s, uint64_t pts) {
        all += s;
        stamps.push_back(pts);
    });
    enc.setOutput([&](const char *p, size_t n, bool) {
        RtpInfo info;
        ASSERT_TRUE(parseRtp(p, n, info));
        EXPECT_EQ(info.pt, 8);
        dec.inputRtp(info);
    });
    enc.inputFrame(reinterpret_cast<const uint8_t *>(samples.data()), samples.size(), 500);
    EXPECT_EQ(all, samples);
    EXPECT_EQ(stamps, (std::vector<uint64_t>{500, 520, 540}));
}
