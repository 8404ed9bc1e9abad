/*
 * Checks the SDP parser from two sides: one complete session description whose parts are read back
 * one by one, and a table of short inputs that either parse to given counts or are refused. Both
 * tests start at the SdpContents constructor, where a parse error must surface as ParseException,
 * and then read the session, its media and the codecs worked out from each media line.
 */
#include "sip/SdpContents.h"

#include <gtest/gtest.h>

namespace sip {
namespace {

TEST(Sdp, ReadsGbOfferAndKeepsTextVerbatim) {
  const std::string text =
      "v=0\r\no=34020000002000000001 0 0 IN IP4 10.0.0.9\r\ns=Playback\r\nu=3402:0\r\nc=IN IP4 10.0.0.9\r\n"
      "t=1600000000 1600003600\r\nm=video 6000 TCP/RTP/AVP 96 98 97 8\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\n"
      "a=rtpmap:98 H264/90000\r\na=rtpmap:97 MPEG4/90000\r\na=setup:active\r\na=connection:new\r\n"
      "y=1100000001\r\nf=v/2/4///a///\r\n";
  SdpContents sdp(text);
  auto& s = sdp.session();
  EXPECT_EQ(sdp.getBodyData(), text);
  EXPECT_EQ(s.name, "Playback");
  EXPECT_EQ(s.originUser, "34020000002000000001");
  EXPECT_EQ(s.connectionAddress, "10.0.0.9");
  ASSERT_EQ(s.times.size(), 1u);
  EXPECT_EQ(s.times[0].second, 1600003600u);
  EXPECT_EQ(s.value('y'), "1100000001");
  EXPECT_EQ(s.value('f'), "v/2/4///a///");
  ASSERT_EQ(s.media.size(), 1u);
  auto& m = s.media[0];
  EXPECT_EQ(m.port, 6000u);
  EXPECT_EQ(m.protocol, "TCP/RTP/AVP");
  ASSERT_EQ(m.getValues("setup").size(), 1u);
  EXPECT_EQ(m.getValues("setup")[0], "active");
  auto codecs = m.codecs();
  // Codecs follow the order of the m= line, 96 98 97 8, and not the numbers: index 1 is 98 and
  // index 3 is payload 8, which has no rtpmap.
  ASSERT_EQ(codecs.size(), 4u);
  EXPECT_EQ(codecs[0].name, "PS");
  EXPECT_EQ(codecs[1].name, "H264");
  EXPECT_EQ(codecs[3].name, "PCMA");  // static payload table
  EXPECT_EQ(codecs[3].rate, 8000u);
}

TEST(Sdp, HostileAndOddInputTable) {
  struct Case {
    const char* text;
    bool valid;
    size_t media;
    size_t codecs;
  };
  // In the second row only 0 gives a codec: 200 does not fit RTP's seven-bit payload type and x is
  // no number. Port 70000 is above 65535.
  const Case cases[] = {
      {"v=0\r\ns=x\r\nm=video 1 RTP/AVP\r\n", true, 1, 0},         // no t=, empty codec list
      {"v=0\ns=x\nm=audio 1 RTP/AVP 0 200 x\n", true, 1, 1},       // bare LF, bad formats skipped
      {"v=0\r\nm=video 1 RTP/AVP 96\r\na=rtpmap:96\r\n", true, 1, 0},  // rtpmap without encoding
      {"", false, 0, 0},
      {"s=x\r\n", false, 0, 0},
      {"v=0\r\nm=video\r\n", false, 0, 0},
      {"v=0\r\nm=video 70000 RTP/AVP 96\r\n", false, 0, 0},
      {"v=0\r\nt=abc 0\r\n", false, 0, 0},
      {"v=0\r\nc=IN\r\n", false, 0, 0},
      {"v=0\r\ngarbage\r\n", false, 0, 0},
  };
  for (auto& c : cases) {
    if (!c.valid) {
      EXPECT_THROW(SdpContents{c.text}, ParseException) << c.text;
      continue;
    }
    SdpContents sdp(c.text);
    ASSERT_EQ(sdp.session().media.size(), c.media) << c.text;
    // Index 0 exists here because every valid row expects one media and the ASSERT above ends the
    // test on another count.
    EXPECT_EQ(sdp.session().media[0].codecs().size(), c.codecs) << c.text;
    EXPECT_TRUE(sdp.session().times.empty());
  }
}

}  // namespace
}  // namespace sip
