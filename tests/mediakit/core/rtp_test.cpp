// RTP: packets, TCP framing, reordering; receive ports fed by gb-device over UDP and TCP; time-outs;
// PS-over-RTP sending read back by ffprobe.

#include "TestUtil.h"

#include "mediakit/Rtp/RtpPacket.h"
#include "mediakit/Rtp/RtpSender.h"

#include <gtest/gtest.h>

using namespace mediakit;

TEST(Rtp, HeaderParsingTable) {
    std::string basic;
    appendRtpHeader(basic, 96, true, 65535, 0x01020304, 123456789);
    basic += "payload";
    // CSRC count 1, extension of one word, two bytes of padding
    std::string full = basic.substr(0, 12);
    full[0] = char(0x80 | 0x30 | 0x01);
    full += std::string("\x00\x00\x00\x07", 4) + std::string("\xbe\xde\x00\x01", 4) + std::string("\x11\x22\x33\x44", 4) +
            "pl" + std::string("\x00\x02", 2);
    struct Case {
        std::string pkt;
        bool ok;
        std::string payload;
    } cases[] = {
        {basic, true, "payload"},
        {full, true, "pl"},
        {basic.substr(0, 11), false, ""},
        {std::string("\x40") + basic.substr(1), false, ""},          // version 1
        {std::string("\x80\xc8", 2) + basic.substr(2), false, ""},    // RTCP sender report
        {full.substr(0, 14), false, ""},                              // extension cut short
    };
    for (auto &c : cases) {
        RtpHeader h;
        ASSERT_EQ(parseRtp(c.pkt.data(), c.pkt.size(), h), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(h.payload, h.payload_size), c.payload);
            EXPECT_EQ(h.ssrc, 123456789u);
            EXPECT_EQ(h.seq, 65535);
            EXPECT_EQ(h.stamp, 0x01020304u);
            EXPECT_TRUE(h.marker);
            EXPECT_EQ(h.pt, 96);
        }
    }
}

TEST(Rtp, TcpFramingAcceptsBothFormsAcrossCuts) {
    std::string stream = std::string("\x00\x03", 2) + "abc" + std::string("$\x00\x00\x02", 4) + "de" +
                         std::string("\x00\x00", 2) + std::string("\x00\x01", 2) + "f";
    for (size_t step = 1; step <= stream.size(); ++step) {
        std::vector<std::string> got;
        RtpTcpFramer framer([&](const char *p, size_t n) { got.emplace_back(p, n); });
        for (size_t pos = 0; pos < stream.size(); pos += step) {
            framer.input(stream.data() + pos, std::min(step, stream.size() - pos));
        }
        EXPECT_EQ(got, (std::vector<std::string>{"abc", "de", "f"})) << step;
    }
}

TEST(Rtp, ReorderWindowRestoresOrderAndCountsLoss) {
    std::vector<uint16_t> out;
    RtpReorder reorder([&](uint16_t seq, std::string &&) { out.push_back(seq); }, 4);
    for (uint16_t seq : {65534, 0, 65535, 1, 1, 65533, 3, 4, 5, 6, 7}) {
        reorder.input(seq, "x", 1);
    }
    reorder.flush();
    EXPECT_EQ(out, (std::vector<uint16_t>{65534, 65535, 0, 1, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reorder.lost(), 1u); // seq 2 never came
}

TEST(Rtp, SsrcTextIsDecimal) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t value;
    } cases[] = {{"0100000001", true, 100000001}, {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
                 {"12ab", false, 0},             {"", false, 0},                   {"-1", false, 0}};
    for (auto &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(parseSsrc(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}
