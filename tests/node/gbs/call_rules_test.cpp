/*
 * Checks the rules that turn call identities and header texts into keys, matches, plans and SDP,
 * without any network. The tuple tests cover the key of a call, the parsing of a stream id and the
 * matching of a close request. The plan tests pass headers to parse, which returns an empty string
 * on success or the warning of the failed check, and then read the plan's fields or build an offer
 * from them. The last test works the other way and reads the peer's address out of an SDP.
 */
#include <gtest/gtest.h>

#include "gbs/MediaCallPlan.h"
#include "gbs/MediaTupleRule.h"
#include "sip/SdpContents.h"

namespace {

// The defaults describe a video call that is not a download, so a live or playback tuple needs
// just the three texts.
qv::media::MediaTuple make_tuple(const std::string& device, const std::string& channel, const std::string& ssrc,
                                 bool download = false, bool audio = false) {
    qv::media::MediaTuple t;
    t.set_device_id(device);
    t.set_channel_id(channel);
    t.set_ssrc(ssrc);
    t.set_download(download);
    t.set_audio(audio);
    return t;
}

// An SSRC starting with 0, or none at all, gives a live key without the SSRC, so a channel has one
// live key. An SSRC starting with 1 marks history and becomes part of the key, so different
// recordings of one channel stay apart.
TEST(TupleRule, KeysByKind) {
    struct Case {
        qv::media::MediaTuple tuple;
        const char* key;
    } cases[] = {
        {make_tuple("A", "B", "0100000001"), "stream:A:B"},
        {make_tuple("A", "B", ""), "stream:A:B"},
        {make_tuple("A", "B", "0100000001", false, true), "audio:A:B"},
        {make_tuple("A", "B", "1100000001"), "playback:A:B:1100000001"},
        {make_tuple("A", "B", "1100000001", true), "download:A:B:1100000001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tuple_key(c.tuple), c.key) << c.tuple.ShortDebugString();
    }
}

// Fields are joined by underscores as device, channel, SSRC and a final 1 for a download. A lone
// field is taken as the channel and leaves the device empty, as the row "C" shows.
TEST(TupleRule, StreamIdsParseBack) {
    struct Case {
        const char* id;
        const char* device;
        const char* channel;
        const char* ssrc;
        bool download;
    } cases[] = {
        {"D_C", "D", "C", "", false},
        {"D_C_1100000001", "D", "C", "1100000001", false},
        {"D_C_1100000001_1", "D", "C", "1100000001", true},
        {"C", "", "C", "", false},
    };
    for (const auto& c : cases) {
        auto t = tuple_from_stream_id(c.id);
        EXPECT_EQ(t.device_id(), c.device) << c.id;
        EXPECT_EQ(t.channel_id(), c.channel) << c.id;
        EXPECT_EQ(t.ssrc(), c.ssrc) << c.id;
        EXPECT_EQ(t.download(), c.download) << c.id;
    }
}

TEST(TupleRule, CloseMatching) {
    const auto live = make_tuple("A", "B", "0100000001");
    const auto history = make_tuple("A", "B", "1100000001");
    const auto download = make_tuple("A", "B", "1100000001", true);
    // A request without SSRC closes the live call only.
    EXPECT_TRUE(tuple_matches(live, make_tuple("A", "B", ""), false));
    EXPECT_FALSE(tuple_matches(history, make_tuple("A", "B", ""), false));
    EXPECT_FALSE(tuple_matches(live, make_tuple("A", "X", ""), false));
    // A full history tuple closes only the call with that SSRC and download flag.
    EXPECT_TRUE(tuple_matches(download, tuple_from_stream_id("A_B_1100000001_1"), false));
    // Device, channel and SSRC all agree here; the download flag alone prevents the match.
    EXPECT_FALSE(tuple_matches(history, tuple_from_stream_id("A_B_1100000001_1"), false));
    // Single-port mode compares SSRC texts only.
    EXPECT_TRUE(tuple_matches(live, make_tuple("", "", "0100000001"), true));
    EXPECT_FALSE(tuple_matches(live, make_tuple("A", "B", "0100000002"), true));
}

// A null argument leaves the header absent, while "" makes it present but empty. The rejection
// table needs both forms.
MediaCallHeaders headers(const char* subject, const char* stream_id) {
    MediaCallHeaders h;
    if (subject) h.subject = subject;
    if (stream_id) h.stream_id = stream_id;
    return h;
}

// "9999999999" has ten digits but exceeds 4294967295, the largest 32-bit SSRC. "D_E" is refused as
// a device: joined with underscores, D_E:C would become D_E_C and read back as device D, channel
// E, SSRC C. The kWarnSsrcType rows pair a live SSRC with a playback id and the reverse. The
// playback row there also lacks its times, so the type warning takes precedence.
TEST(MediaCallPlan, RejectionsNameTheCheck) {
    struct Case {
        MediaCallHeaders h;
        const char* warning;
    } cases[] = {
        {headers(nullptr, "stream:D:C"), kWarnSubject},
        {headers("", "stream:D:C"), kWarnSubject},
        {headers("34020000001320000001", "stream:D:C"), kWarnSubjectInvalid},
        {headers("../x:0100000001", "stream:D:C"), kWarnSubjectInvalid},
        {headers("S:01000000x1", "stream:D:C"), kWarnSsrcInvalid},
        {headers("S:9999999999", "stream:D:C"), kWarnSsrcInvalid},
        {headers("S:0100000001", nullptr), kWarnStreamId},
        {headers("S:0100000001", ""), kWarnStreamId},
        {headers("S:0100000001", "stream:D"), kWarnStreamIdInvalid},
        {headers("S:0100000001", "stream:D:../C"), kWarnStreamIdInvalid},
        {headers("S:0100000001", "stream:D_E:C"), kWarnStreamIdInvalid},
        {headers("S:0100000001", "playback:D:C:0100000001"), kWarnSsrcType},
        {headers("S:1100000001", "stream:D:C"), kWarnSsrcType},
        {headers("S:1100000001", "playback:D:C:1100000001"), kWarnPlayback},
    };
    for (auto& c : cases) {
        MediaCallPlan plan;
        EXPECT_EQ(plan.parse(c.h), c.warning) << c.h.subject.value_or("-") << " / " << c.h.stream_id.value_or("-");
    }
    MediaCallPlan plan;
    auto h = headers("S:1100000001", "playback:D:C:1100000001");
    // A valid start with an unreadable end gets the same warning as having no times at all.
    h.playback_start = "2025-06-27 08:00:00";
    h.playback_end = "not a time";
    EXPECT_EQ(plan.parse(h), kWarnPlayback);
}

TEST(MediaCallPlan, LiveUdpOffer) {
    MediaCallPlan plan;
    // The leading space in the Subject is tolerated. Of the two comma-separated parts, the first
    // supplies the sender id for o= and the SSRC.
    ASSERT_EQ(plan.parse(headers(" 34020000001320000001:0100000001,34020000002000000001:0", "stream:D1:C1")), "");
    EXPECT_EQ(plan.stream_id, "D1_C1");
    EXPECT_EQ(plan.rtp_mode, mediakit::RtpServer::NONE);
    // The number drops the leading zero, while the y= line below keeps all ten digits of the text.
    EXPECT_EQ(plan.ssrc_value(), 100000001u);
    // The whole text is compared, which fixes the line order and the CRLF endings as well as the
    // values.
    EXPECT_EQ(plan.build_offer("10.1.2.3", 30000),
              "v=0\r\no=34020000001320000001 0 0 IN IP4 10.1.2.3\r\ns=Play\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n"
              "m=video 30000 RTP/AVP 96 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\na=rtpmap:98 H264/90000\r\n"
              "y=0100000001\r\n");
}

TEST(MediaCallPlan, TransportModes) {
    struct Case {
        const char* transport;
        const char* mode;
        mediakit::RtpServer::TcpMode rtp_mode;
        bool active;
        // Fragments ending in "y=" also prove that the setup and connection lines come directly
        // before the SSRC line.
        const char* media_lines;
    } cases[] = {
        {nullptr, "active", mediakit::RtpServer::NONE, false, "m=video 9 RTP/AVP 96 98\r\n"},
        {"UDP", "active", mediakit::RtpServer::NONE, false, "m=video 9 RTP/AVP 96 98\r\n"},
        {"TCP", nullptr, mediakit::RtpServer::PASSIVE, false, "a=setup:passive\r\na=connection:new\r\ny="},
        {"TCP", "passive", mediakit::RtpServer::PASSIVE, false, "m=video 9 TCP/RTP/AVP 96 98\r\n"},
        {"TCP", "active", mediakit::RtpServer::ACTIVE, true, "a=setup:active\r\na=connection:new\r\ny="},
    };
    for (const auto& c : cases) {
        auto h = headers("S:0100000001", "stream:D:C");
        if (c.transport) h.transport = c.transport;
        if (c.mode) h.transport_mode = c.mode;
        MediaCallPlan plan;
        ASSERT_EQ(plan.parse(h), "");
        EXPECT_EQ(plan.rtp_mode, c.rtp_mode) << c.transport;
        EXPECT_EQ(plan.tcp_active, c.active) << c.transport;
        EXPECT_NE(plan.build_offer("1.1.1.1", 9).find(c.media_lines), std::string::npos) << c.media_lines;
    }
}

TEST(MediaCallPlan, HistoryStreamIds) {
    struct Case {
        const char* stream_id;
        const char* expect_id;
        const char* session;
        bool download;
    } cases[] = {
        {"playback:D:C:1100000001", "D_C_1100000001", "s=Playback\r\n", false},
        {"download:D:C:1100000001", "D_C_1100000001_1", "s=Download\r\n", true},
    };
    for (const auto& c : cases) {
        auto h = headers("S:1100000001", c.stream_id);
        h.playback_start = "2025-06-27 08:00:00";
        h.playback_end = "2025-06-27 09:00:00";
        MediaCallPlan plan;
        ASSERT_EQ(plan.parse(h), "") << c.stream_id;
        EXPECT_EQ(plan.stream_id, c.expect_id);
        EXPECT_EQ(plan.tuple.download(), c.download);
        // Comparing the difference, one hour or 3600 seconds, avoids depending on the time zone in
        // which the texts are read.
        EXPECT_EQ(plan.playback_end - plan.playback_start, 3600);
        const auto sdp = plan.build_offer("1.1.1.1", 9);
        EXPECT_NE(sdp.find(c.session), std::string::npos);
        EXPECT_NE(sdp.find("t=" + std::to_string(plan.playback_start) + " " + std::to_string(plan.playback_end)),
                  std::string::npos);
    }
}

TEST(MediaCallPlan, EmptyDeviceKeepsSenderId) {
    MediaCallPlan plan;
    // An empty device is accepted, but then the sender id S1 replaces the channel C and also
    // serves as the whole stream id.
    ASSERT_EQ(plan.parse(headers("S1:0100000001", "stream::C")), "");
    EXPECT_EQ(plan.stream_id, "S1");
    EXPECT_EQ(plan.tuple.channel_id(), "S1");
}

TEST(RtpPeer, AddressFromSessionOrMedium) {
    struct Case {
        const char* sdp;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"v=0\r\no=x 0 0 IN IP4 1.1.1.1\r\ns=Play\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\nm=video 5000 TCP/RTP/AVP 96\r\n",
         true, "10.0.0.1", 5000},
        {"v=0\r\no=x 0 0 IN IP4 1.1.1.1\r\ns=Play\r\nt=0 0\r\nm=video 6000 TCP/RTP/AVP 96\r\nc=IN IP4 10.0.0.2\r\n",
         true, "10.0.0.2", 6000},
        {"v=0\r\no=x 0 0 IN IP4 1.1.1.1\r\ns=Play\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n", false, "", 0},
        {"v=0\r\no=x 0 0 IN IP4 1.1.1.1\r\ns=Play\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\nm=video 0 TCP/RTP/AVP 96\r\n",
         false, "", 0},
    };
    for (const auto& c : cases) {
        sip::SdpContents sdp{std::string(c.sdp)};
        std::string host;
        uint16_t port = 0;
        ASSERT_EQ(rtp_peer_from_sdp(sdp, &host, &port), c.ok) << c.sdp;
        // The outputs are checked only on success, so the test promises nothing about them after a
        // failure.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace
