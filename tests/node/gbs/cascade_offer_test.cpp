/*
 * Checks how an INVITE from an upper platform becomes a CascadeOffer and how the answer is built
 * from it. Tests pair a set of headers with an SDP body and call parse, which returns an empty
 * string on success or the warning of the failed check. build_answer is called after a successful
 * parse, since it relies on what parse stored. Small helpers supply a valid request, so most cases
 * state just the part that differs.
 */
#include <gtest/gtest.h>

#include "gbs/CascadeOffer.h"
#include "gbs/MediaCallPlan.h"
#include "sip/SdpContents.h"

namespace {

const char* const kDevice = "34020000001320000001";
const char* const kChannel = "34020000001310000001";

// The media text must end with CRLF, because y= follows it directly. Attributes appended to it
// therefore belong to the medium. The t= range is always written, even for a live session.
std::string sdp(const std::string& session, const std::string& media) {
    return "v=0\r\no=3402 0 0 IN IP4 10.1.1.1\r\ns=" + session +
           "\r\nc=IN IP4 10.1.1.1\r\nt=1751018400 1751018460\r\n" + media + "y=0100000009\r\n";
}
const std::string kVideoUdp = "m=video 30000 RTP/AVP 96 98\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n";

// Both headers are always set, so "" means present but empty; the rejection table expects that to
// count as missing.
CascadeHeaders headers(const std::string& subject, const std::string& stream_id) {
    CascadeHeaders h;
    h.subject = subject;
    h.stream_id = stream_id;
    return h;
}
// The channel is the Subject's sender, and its SSRC equals the y= line of sdp(). The Stream-ID
// supplies the device.
const CascadeHeaders kGood = headers(std::string(kChannel) + ":0100000009,34020000002000000001:0",
                                     std::string("stream:") + kDevice + ":" + kChannel);

TEST(CascadeOffer, LiveUdpAndItsAnswer) {
    CascadeOffer offer;
    CascadeHeaders h = kGood;
    // The text after the twenty digits is cut off, as the check on tuple.cascade() shows.
    h.cascade_id = "34020000002000000001ab c";
    ASSERT_EQ(offer.parse(h, sip::SdpContents(sdp("Play", kVideoUdp))), "");
    EXPECT_EQ(offer.app, "rtp");
    EXPECT_EQ(offer.stream_id, std::string(kDevice) + "_" + kChannel);
    EXPECT_EQ(offer.tuple.ssrc(), "0100000009");
    EXPECT_EQ(offer.tuple.cascade(), "34020000002000000001");
    EXPECT_EQ(offer.peer_address, "10.1.1.1");
    EXPECT_EQ(offer.peer_port, 30000);
    EXPECT_FALSE(offer.history);
    // The offer lists 96 and 98, but the answer takes 96 alone. It carries the node's own address
    // and port, repeats the SSRC, and writes t=0 0 although the offer had a time range.
    EXPECT_EQ(offer.build_answer("34020000002000000002", "10.9.8.7", 40000),
              "v=0\r\no=34020000002000000002 0 0 IN IP4 10.9.8.7\r\ns=Play\r\nc=IN IP4 10.9.8.7\r\nt=0 0\r\n"
              "m=video 40000 RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\ny=0100000009\r\n");
}

// TCP roles mirror the offer: an active peer makes this side passive, and a passive peer makes it
// active. The audio row keeps payload 8 without needing an rtpmap line.
TEST(CascadeOffer, TransportsHistoryAndMediaAddress) {
    const struct {
        const char* name;
        std::string session, media;
        bool passive;
        const char* answer_part;
    } cases[] = {
        {"tcp, peer active: we listen", "Play",
         "m=video 9 TCP/RTP/AVP 96\r\na=setup:active\r\na=rtpmap:96 PS/90000\r\n", true,
         "m=video 40000 TCP/RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\na=setup:passive\r\n"
         "a=connection:new\r\n"},
        {"tcp, peer passive: we connect", "Play",
         "m=video 30000 TCP/RTP/AVP 96\r\na=setup:passive\r\na=rtpmap:96 PS/90000\r\n", false, "a=setup:active\r\n"},
        {"audio still answers video", "Play", "m=audio 30000 RTP/AVP 8\r\n", false, "m=video 40000 RTP/AVP 8\r\n"},
    };
    for (const auto& c : cases) {
        CascadeOffer offer;
        ASSERT_EQ(offer.parse(kGood, sip::SdpContents(sdp(c.session, c.media))), "") << c.name;
        EXPECT_EQ(offer.passive(), c.passive) << c.name;
        EXPECT_NE(offer.build_answer("N", "1.2.3.4", 40000).find(c.answer_part), std::string::npos) << c.name;
    }

    CascadeOffer download;
    ASSERT_EQ(download.parse(kGood, sip::SdpContents(sdp("Download", kVideoUdp + "a=downloadspeed:4\r\n"))), "");
    // The SSRC starts with 0, yet the call counts as history: here the session name decides, not
    // the first digit of the SSRC.
    EXPECT_TRUE(download.history);
    EXPECT_TRUE(download.tuple.download());
    EXPECT_EQ(download.app, "rtp_record");
    // This id ends with the SSRC and has no _1, unlike the download ids of MediaCallPlan.
    EXPECT_EQ(download.stream_id, std::string(kDevice) + "_" + kChannel + "_0100000009");
    // The two t= values are taken over unchanged, 60 seconds apart.
    EXPECT_EQ(download.start, 1751018400);
    EXPECT_EQ(download.end, 1751018460);
    EXPECT_DOUBLE_EQ(download.download_speed, 4.0);

    // A media-level c= wins over the session's.
    CascadeOffer media_c;
    ASSERT_EQ(
        media_c.parse(kGood, sip::SdpContents(sdp(
                                 "Play", "m=video 30000 RTP/AVP 96\r\nc=IN IP4 10.2.2.2\r\na=rtpmap:96 PS/90000\r\n"))),
        "");
    EXPECT_EQ(media_c.peer_address, "10.2.2.2");
}

// 4294967296 is 2^32, one more than an SSRC can hold. Unlike MediaCallPlan, this parser reports a
// bad SSRC as an invalid Subject and refuses "stream::C", since it requires a device. Host names
// are refused at session and media level, so the peer must be given as a numeric address.
TEST(CascadeOffer, RejectionTable) {
    const std::string channel_subject = std::string(kChannel) + ":0100000009";
    const std::string stream_id = std::string("stream:") + kDevice + ":" + kChannel;
    const struct {
        const char* name;
        CascadeHeaders headers;
        // Rows that need a missing c=, t= or m= line write out the whole body, because sdp()
        // always adds the first two.
        std::string body;
        const char* warning;
    } cases[] = {
        {"no subject", headers("", stream_id), sdp("Play", kVideoUdp), kWarnSubject},
        {"subject without colon", headers(kChannel, stream_id), sdp("Play", kVideoUdp), kWarnSubjectInvalid},
        {"ssrc beyond 32 bits", headers(std::string(kChannel) + ":4294967296", stream_id), sdp("Play", kVideoUdp),
         kWarnSubjectInvalid},
        {"no ssrc", headers(std::string(kChannel) + ":", stream_id), sdp("Play", kVideoUdp), kWarnSubjectInvalid},
        {"sender with slash", headers("a/b:0100000009", stream_id), sdp("Play", kVideoUdp), kWarnSubjectInvalid},
        {"no stream id", headers(channel_subject, ""), sdp("Play", kVideoUdp), kWarnMediaTuple},
        {"stream id without device", headers(channel_subject, "stream::C"), sdp("Play", kVideoUdp), kWarnMediaTuple},
        {"stream id with one colon", headers(channel_subject, "stream:D"), sdp("Play", kVideoUdp),
         kWarnStreamIdInvalid},
        {"stream id with dots", headers(channel_subject, "stream:..:C"), sdp("Play", kVideoUdp), kWarnStreamIdInvalid},
        {"no media", kGood, "v=0\r\no=3402 0 0 IN IP4 10.1.1.1\r\ns=Play\r\nc=IN IP4 10.1.1.1\r\nt=0 0\r\n",
         kWarnNoMedia},
        {"history without t=", kGood,
         "v=0\r\no=3402 0 0 IN IP4 10.1.1.1\r\ns=Playback\r\nc=IN IP4 10.1.1.1\r\n" + kVideoUdp, kWarnNoTime},
        {"no format", kGood, sdp("Play", "m=video 30000 RTP/AVP x\r\n"), kWarnNoFormat},
        {"port 0", kGood, sdp("Play", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\n"), kWarnPeer},
        {"no address", kGood, "v=0\r\no=3402 0 0 IN IP4 10.1.1.1\r\ns=Play\r\nt=0 0\r\nm=video 3000 RTP/AVP 8\r\n",
         kWarnPeer},
        {"host name", kGood,
         "v=0\r\no=3402 0 0 IN IP4 10.1.1.1\r\ns=Play\r\nc=IN IP4 upper.example\r\nt=0 0\r\n" + kVideoUdp, kWarnPeer},
        {"media host name", kGood,
         sdp("Play",
             "m=video 30000 TCP/RTP/AVP 96\r\nc=IN IP4 localhost\r\na=setup:passive\r\na=rtpmap:96 PS/90000\r\n"),
         kWarnPeer},
    };
    for (const auto& c : cases) {
        CascadeOffer offer;
        EXPECT_EQ(offer.parse(c.headers, sip::SdpContents(c.body)), c.warning) << c.name;
    }
}

}  // namespace
