/*
 * Checks the text side of the protocols on fixed byte strings, without any network: request heads
 * and URLs, the cutting of an RTSP byte stream into messages and interleaved packets, and session
 * descriptions. The splitter tests share one Parser with the splitter, which fills it with the
 * head of each message it returns. Malformed input is expected to throw std::invalid_argument,
 * while incomplete input yields nothing yet and an oversized body is reported as a kind of piece.
 */
#include "mediakit/Server/Parser.h"
#include "mediakit/Rtsp/RtspSplitter.h"
#include "mediakit/Rtsp/Sdp.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace mediakit;

TEST(Parser, ReadsRequestHead) {
    std::string req = "DESCRIBE rtsp://h:554/live/c%20am?token=a%2Bb&x=1+2 RTSP/1.0\r\n"
                      "CSeq: 2\r\ncontent-length:  5 \r\nAccept: application/sdp\r\n\r\nhello";
    Parser p;
    size_t head = p.parse(req.data(), req.size());
    // parse() returns the length of the head including its blank line, so the five bytes of
    // "hello" stay with the caller as the body.
    EXPECT_EQ(head, req.size() - 5);
    EXPECT_EQ(p.method(), "DESCRIBE");
    EXPECT_EQ(p.url(), "rtsp://h:554/live/c am");
    // params() keeps the raw text after "?", whereas getUrlArgs() decodes the values, turning
    // "a%2Bb" into "a+b".
    EXPECT_EQ(p.params(), "token=a%2Bb&x=1+2");
    EXPECT_EQ(p.getUrlArgs().at("token"), "a+b");
    EXPECT_EQ(p.getUrlArgs().at("X"), "1+2"); // "+" stays, names are case-insensitive
    EXPECT_EQ(p.protocol(), "RTSP/1.0");
    EXPECT_EQ(p["cseq"], "2");
    EXPECT_EQ(p["Content-Length"], "5");
    // An absent header reads as an empty string, so a caller cannot tell it from an empty one this
    // way.
    EXPECT_EQ(p["Missing"], "");
    // incomplete head: more data needed
    EXPECT_EQ(p.parse(req.data(), 20), 0u);
}

TEST(Parser, RejectsMalformedAndOversizedHeads) {
    // In order: a lone word, a request line one part short, a header without a colon, a header
    // without a name, a finished head over the limit, and an unfinished one already past it. The
    // last must throw and not ask for more data, or a peer could make the buffer grow without end.
    const std::vector<std::string> bad = {
        "GARBAGE\r\n\r\n",
        "GET  RTSP/1.0\r\n\r\n",
        "GET / HTTP/1.1\r\nNoColonHere\r\n\r\n",
        "GET / HTTP/1.1\r\n: empty-name\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(Parser::kMaxHeadSize, 'a') + "\r\n\r\n",
        std::string(Parser::kMaxHeadSize + 1, 'a'), // no end of head in sight
    };
    for (auto &b : bad) {
        Parser p;
        EXPECT_THROW(p.parse(b.data(), b.size()), std::invalid_argument) << b.substr(0, 40);
    }
}

TEST(Parser, PercentDecoding) {
    // An escape that is cut short or not hexadecimal stays as it is. The "%00x" case needs an
    // explicit length, since a plain literal would end at the zero byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%2fb", "a/b"}, {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"a+b", "a+b"}, {"%00x", std::string("\0x", 2)},
    };
    for (auto &[in, out] : cases) EXPECT_EQ(strDecode(in), out) << in;
}

TEST(Parser, LoggedUrlMasksEverySecretArgument) {
    // The name must match as a whole, ignoring case and surrounding blanks, and only the value is
    // replaced. An argument without "=" has no value to hide and is left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/index/api/x?secret=s1&app=a", "/index/api/x?secret=***&app=a"},
        {"/x?a=1&SECRET=s2& secret =s3&secret", "/x?a=1&SECRET=***& secret =***&secret"},
        {"/x?secretx=1&xsecret=2", "/x?secretx=1&xsecret=2"},
        {"/x", "/x"},
        {"/x?", "/x?"},
    };
    for (const auto &[url, logged] : cases) {
        Parser p;
        p.setUrl(url);
        EXPECT_EQ(p.loggedUrl(), logged) << url;
    }
}

TEST(Parser, StatusLinesCarryStandardReasonPhrases) {
    const std::vector<std::pair<int, std::string>> cases = {
        {201, "Created"}, {406, "Not Acceptable"}, {408, "Request Timeout"}, {599, "Unknown"}};
    for (const auto &[code, text] : cases) EXPECT_EQ(statusText(code), text) << code;
}

// What one RTSP connection carries: interleaved packets around a message with a body, whole or
// one byte at a time; each piece comes out once, in order, and only when it is whole.
TEST(RtspSplitter, CutsMessagesAndInterleavedPacketsAtAnyBoundary) {
    std::string rtp = "\x80\x60rtp";
    // An interleaved packet is "$", a channel byte, a two-byte big-endian length and the payload:
    // here channel 2 and length 5, the size of rtp. Explicit string lengths keep the zero bytes.
    // The closing packet on channel 3 has length 0 and must still come out.
    std::string wire = "$" + std::string("\x02\x00\x05", 3) + rtp + "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 2\r\n" +
                       "Content-Length: 4\r\n\r\nsdp!" + "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n" + "$" +
                       std::string("\x03\x00\x00", 3);
    const std::vector<std::string> expected = {"$2:" + rtp, "ANNOUNCE:sdp!", "OPTIONS:", "$3:"};
    // The first pass feeds the whole wire in one call, the second a single byte at a time, which
    // puts a break at every possible place.
    for (size_t step : {wire.size(), size_t(1)}) {
        SCOPED_TRACE(step);
        RtspSplitter splitter(64);
        Parser parser;
        std::vector<std::string> got;
        for (size_t pos = 0; pos < wire.size(); pos += step) {
            splitter.input(wire.data() + pos, std::min(step, wire.size() - pos));
            // Drains the splitter after each input, because one input may complete several pieces;
            // in the whole-wire pass all four come from a single call.
            for (auto piece = splitter.next(parser); piece.kind != RtspPiece::None; piece = splitter.next(parser)) {
                ASSERT_NE(piece.kind, RtspPiece::TooLarge);
                if (piece.kind == RtspPiece::Interleaved) {
                    got.push_back("$" + std::to_string(piece.channel) + ":" +
                                  std::string(reinterpret_cast<const char *>(piece.data), piece.size));
                } else {
                    // The parser holds this message's head only until a later one is parsed, so
                    // the method is recorded at once.
                    got.push_back(parser.method() + ":" + piece.body);
                }
            }
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(RtspSplitter, RefusesOversizedBodiesAndMalformedHeads) {
    Parser parser;
    // The limit is 3 and the head announces 4 bytes. No body is ever fed, so the refusal has to
    // come from Content-Length alone.
    RtspSplitter large(3);
    std::string big = "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 4\r\n\r\n";
    large.input(big.data(), big.size());
    EXPECT_EQ(large.next(parser).kind, RtspPiece::TooLarge);
    RtspSplitter bad(64);
    std::string garbage = "GARBAGE\r\n\r\n";
    bad.input(garbage.data(), garbage.size());
    EXPECT_THROW(bad.next(parser), std::invalid_argument);
}

TEST(Sdp, BuildAndParseKeepCodecConfig) {
    // Lengths are given explicitly so that the byte strings do not depend on a terminator.
    std::string sps("\x67\x42\xC0\x1F\xAB", 5), pps("\x68\xCE\x3C\x80", 4), asc("\x12\x10", 2);
    std::vector<SdpTrack> tracks(3);
    tracks[0].codec = "H264";
    tracks[0].fmtp = h264Fmtp(sps, pps);
    tracks[1].type = SdpTrack::Audio;
    tracks[1].codec = "MPEG4-GENERIC";
    tracks[1].pt = 97;
    tracks[1].clock_rate = 44100;
    tracks[1].channels = 2;
    tracks[1].fmtp = aacFmtp(asc);
    tracks[2].type = SdpTrack::Audio;
    tracks[2].codec = "PCMA";
    tracks[2].pt = 8;
    tracks[2].clock_rate = 8000;
    auto sdp = makeSdp(tracks, "live", "127.0.0.1");
    auto parsed = parseSdp(sdp);
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0].codec, "H264");
    EXPECT_EQ(parsed[0].paramSets(), (std::vector<std::string>{sps, pps}));
    // The profile-level-id is the three SPS bytes after the first one, 42 C0 1F, written in
    // hexadecimal.
    EXPECT_NE(parsed[0].fmtp.find("profile-level-id=42C01F"), std::string::npos);
    EXPECT_EQ(parsed[1].aacConfig(), asc);
    EXPECT_EQ(parsed[1].clock_rate, 44100u);
    EXPECT_EQ(parsed[1].channels, 2);
    EXPECT_EQ(parsed[2].pt, 8);
    // No track was given a control name, so makeSdp supplies one from the zero-based position.
    EXPECT_EQ(parsed[2].control, "trackID=2");
}

TEST(Sdp, ParsesForeignAnnounceAndRejectsEmpty) {
    // as ffmpeg announces: H.265 and static-type PCMU without rtpmap
    std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nt=0 0\r\n"
                      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                      "a=fmtp:96 sprop-vps=QAE=; sprop-sps=QgE=; sprop-pps=RAE=\r\na=control:streamid=0\r\n"
                      "m=audio 0 RTP/AVP 0\r\na=control:streamid=1\r\n"
                      "m=application 0 RTP/AVP 100\r\n";
    auto t = parseSdp(sdp);
    // Three media sections go in and two tracks come out: the application section is dropped. This
    // is an ASSERT because the lines below index both tracks.
    ASSERT_EQ(t.size(), 2u);
    // Parameter sets come back decoded and in the order VPS, SPS, PPS: "QAE=" becomes the bytes 40
    // 01.
    EXPECT_EQ(t[0].paramSets(), (std::vector<std::string>{"\x40\x01", "\x42\x01", "\x44\x01"}));
    EXPECT_EQ(t[0].control, "streamid=0");
    // Payload type 0 is statically assigned to PCMU at 8000 Hz, so codec and clock rate are known
    // without an rtpmap line.
    EXPECT_EQ(t[1].codec, "PCMU");
    // base64 without padding: the last partial group decodes too
    SdpTrack unpadded;
    unpadded.codec = "H264";
    // The first set has 27 characters: six full groups give 18 bytes and the last three characters
    // give 2 more, 20 in all. "aM4" likewise gives 2 bytes.
    unpadded.fmtp = "sprop-parameter-sets=Z0IAHpZ0IAHpZ0IAHpZ0IAHpZ0I,aM4";
    EXPECT_EQ(unpadded.paramSets(),
              (std::vector<std::string>{std::string("\x67\x42\x00\x1E\x96\x74\x20\x01\xE9\x67\x42\x00\x1E\x96\x74\x20\x01\xE9\x67\x42", 20),
                                        std::string("\x68\xCE", 2)}));
    EXPECT_EQ(t[1].clock_rate, 8000u);
    // An RTP payload type has seven bits, so 300 cannot be one.
    EXPECT_THROW(parseSdp("v=0\r\nm=video 0 RTP/AVP 300\r\n"), std::invalid_argument);
    EXPECT_THROW(parseSdp("garbage"), std::invalid_argument);
}
