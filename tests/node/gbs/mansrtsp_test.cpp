/*
 * Checks the MANSRTSP body parser and builder from tables of literal bodies. Good bodies go
 * through parse() and are compared field by field; broken ones must throw and leave in the record
 * what was read before the failure. The builder's output is compared byte for byte, for success
 * and for refused commands alike. The last test joins both halves: a built PLAY body is parsed
 * again, which shows how a start position of zero and one above zero take different headers.
 */
#include "gbs/Mansrtsp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A sip::ParseException passes straight through, so this helper suits bodies that must parse. The
// half-filled record is lost on a throw; tests that need it call parse_mansrtsp themselves.
MansrtspRequest parse(const std::string& body) {
    MansrtspRequest req;
    sip::ParseBuffer pb(body);
    parse_mansrtsp(req, pb);
    return req;
}

// Fields whose header is absent are compared too: without Scale the row expects scale 1.0, without
// a usable Range it expects range_start 0.
struct ParseCase {
    const char* name;
    std::string body;
    std::string method, protocol, version;
    int32_t cseq;
    bool has_scale;
    float scale;
    bool has_range;
    uint32_t range_start;
};

class MansrtspParse : public testing::TestWithParam<ParseCase> {};

TEST_P(MansrtspParse, Fields) {
    const ParseCase& c = GetParam();
    const MansrtspRequest req = parse(c.body);
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.protocol, c.protocol);
    EXPECT_EQ(req.version, c.version);
    EXPECT_EQ(req.cseq, c.cseq);
    EXPECT_EQ(req.has_scale, c.has_scale);
    EXPECT_FLOAT_EQ(req.scale, c.scale);
    EXPECT_EQ(req.has_range, c.has_range);
    EXPECT_EQ(req.range_start, c.range_start);
}

// Header names must match exactly: "cseq: 4" and "CSeq : 4" both leave cseq at 0. Parsing ends at
// the empty line, so the second CSeq in teardown_empty_line is ignored. A range keeps whole
// seconds of its start only: "npt=100.5-200" gives 100. "now" counts only inside the Range value,
// where even "npt=7-now" means no range; a later "PauseTime: now" changes nothing. The final
// lambda makes each name part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MansrtspParse,
    testing::Values(
        ParseCase{"play_scale", "PLAY RTSP/1.0\r\nCSeq: 5\r\nScale: 2.0\r\n", "PLAY", "RTSP", "1.0", 5, true, 2.0f,
                  false, 0},
        ParseCase{"seek", "PLAY MANSRTSP/1.0\r\nCSeq: 7\r\nRange: npt=100-\r\n", "PLAY", "MANSRTSP", "1.0", 7,
                  false, 1.0f, true, 100},
        ParseCase{"seek_fraction_end", "PLAY MANSRTSP/1.0\r\nCSeq: 7\r\nRange: npt=100.5-200\r\n", "PLAY",
                  "MANSRTSP", "1.0", 7, false, 1.0f, true, 100},
        ParseCase{"range_now", "PLAY RTSP/1.0\r\nCSeq: 1\r\nScale: 0.25\r\nRange: npt=now-\r\n\r\n", "PLAY", "RTSP",
                  "1.0", 1, true, 0.25f, false, 0},
        ParseCase{"teardown_empty_line", "TEARDOWN RTSP/1.0\r\nCSeq: 9\r\n\r\nCSeq: 11\r\n", "TEARDOWN", "RTSP",
                  "1.0", 9, false, 1.0f, false, 0},
        ParseCase{"request_line_only", "TEARDOWN RTSP/1.0\r\n", "TEARDOWN", "RTSP", "1.0", 0, false, 1.0f, false, 0},
        ParseCase{"lower_case_name", "PAUSE RTSP/1.0\r\ncseq: 4\r\nPauseTime: now\r\n", "PAUSE", "RTSP", "1.0", 0,
                  false, 1.0f, false, 0},
        ParseCase{"blank_before_colon", "PAUSE RTSP/1.0\r\nCSeq : 4\r\n", "PAUSE", "RTSP", "1.0", 0, false, 1.0f,
                  false, 0},
        ParseCase{"now_later_in_body", "PLAY RTSP/1.0\r\nRange: npt=5-\r\nX-Note: now\r\n", "PLAY", "RTSP", "1.0",
                  0, false, 1.0f, true, 5},
        ParseCase{"seek_with_pause_time_now", "PLAY RTSP/1.0\r\nCSeq: 6\r\nRange: npt=100-\r\nPauseTime: now\r\n",
                  "PLAY", "RTSP", "1.0", 6, false, 1.0f, true, 100},
        ParseCase{"now_as_range_end", "PLAY RTSP/1.0\r\nRange: npt=7-now\r\n", "PLAY", "RTSP", "1.0", 0, false,
                  1.0f, false, 0},
        ParseCase{"folded_version", "PLAY RTSP/1.0\r\n x\r\nCSeq: 8\r\n", "PLAY", "RTSP", "1.0\r\n x", 8, false,
                  1.0f, false, 0},
        ParseCase{"leading_blanks", "  PLAY   RTSP/1.0\r\nCSeq:12\r\n", "PLAY", "RTSP", "1.0", 12, false, 1.0f,
                  false, 0}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The expected cseq shows how far parsing came. "CSeq: 3" without its CRLF still leaves 3, because
// the number is stored before the line end is found missing.
TEST(MansrtspParseError, BrokenBodiesThrowAndKeepEarlierFields) {
    const struct {
        const char* body;
        int32_t cseq_before_failure;
    } cases[] = {
        {"PLAY\r\n", 0},                                        // no blank after the method, no "/"
        {"PLAY RTSP-1.0\r\n", 0},                               // no "/"
        {"PLAY RTSP/1.0", 0},                                   // request line without CRLF
        {"PLAY RTSP/1.0\r\nCSeq: x\r\n", 0},                    // CSeq without digits
        {"PLAY RTSP/1.0\r\nCSeq: 4294967296\r\n", 0},           // CSeq beyond 32 bits
        {"PLAY RTSP/1.0\r\nCSeq: 3\r\nRange: clock=1-\r\n", 3},  // Range not npt
        {"PLAY RTSP/1.0\r\nCSeq: 3\r\nRange: npt=-5\r\n", 3},    // neither now nor digits
        {"PLAY RTSP/1.0\r\nCSeq: 3\r\nScale: fast\r\n", 3},      // Scale not a number
        {"PLAY RTSP/1.0\r\nCSeq: 3", 3},                        // last header without CRLF
        {"PLAY RTSP/1.0\r\nno colon here\r\n", 0},              // no colon anywhere after
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string body = c.body;
        // Declared outside EXPECT_THROW so that the record survives the exception and can be
        // inspected.
        MansrtspRequest req;
        sip::ParseBuffer pb(body);
        EXPECT_THROW(parse_mansrtsp(req, pb), sip::ParseException);
        EXPECT_EQ(req.cseq, c.cseq_before_failure);
    }
}

// PLAY with start 0 gives "npt=now-" and, for accepted speeds, a Scale line; 0.5 and 16.0 drop
// that line, and 1.0000005 is written as 1. A start above 0 gives only the range: 120 with speed
// 2.0 has no Scale. Refused commands return -1 and leave the lines written so far in the output.
TEST(MansrtspMake, Bodies) {
    const struct {
        // Sequence numbers are 64 bits wide here: 8000000000 must be written in full, not cut to
        // 32 bits.
        int64_t cseq;
        MansrtspCommand cmd;
        int code;
        const char* body;
    } cases[] = {
        {9, {"TEARDOWN", 0, 0.0}, 0, "TEARDOWN RTSP/1.0\r\nCSeq: 9\r\n\r\n"},
        {2, {"PAUSE", 0, 0.0}, 0, "PAUSE RTSP/1.0\r\nCSeq: 2\r\nPauseTime: now\r\n"},
        {3, {"PLAY", 0, 2.0}, 0, "PLAY RTSP/1.0\r\nCSeq: 3\r\nScale: 2\r\nRange: npt=now-\r\n\r\n"},
        {3, {"PLAY", 0, 0.25}, 0, "PLAY RTSP/1.0\r\nCSeq: 3\r\nScale: 0.25\r\nRange: npt=now-\r\n\r\n"},
        {3, {"PLAY", 0, 1.0000005}, 0, "PLAY RTSP/1.0\r\nCSeq: 3\r\nScale: 1\r\nRange: npt=now-\r\n\r\n"},
        {3, {"PLAY", 0, 4.0}, 0, "PLAY RTSP/1.0\r\nCSeq: 3\r\nScale: 4\r\nRange: npt=now-\r\n\r\n"},
        {3, {"PLAY", 0, 0.5}, 0, "PLAY RTSP/1.0\r\nCSeq: 3\r\nRange: npt=now-\r\n\r\n"},
        {3, {"PLAY", 0, 16.0}, 0, "PLAY RTSP/1.0\r\nCSeq: 3\r\nRange: npt=now-\r\n\r\n"},
        {4, {"PLAY", 120, 2.0}, 0, "PLAY RTSP/1.0\r\nCSeq: 4\r\nRange: npt=120-\r\n\r\n"},
        {5, {"PLAY", -1, 2.0}, -1, "PLAY RTSP/1.0\r\nCSeq: 5\r\nScale: 2\r\n"},
        {6, {"GET", 10, 1.0}, -1, "GET RTSP/1.0\r\nCSeq: 6\r\n"},
        {7, {"play", 0, 1.0}, -1, "play RTSP/1.0\r\nCSeq: 7\r\n"},
        {8000000000LL, {"TEARDOWN", 0, 0.0}, 0, "TEARDOWN RTSP/1.0\r\nCSeq: 8000000000\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Old content proves that the builder replaces the string instead of appending, on the
        // error path too.
        std::string out = "stale text";
        const SStatus st = make_mansrtsp(c.cseq, c.cmd, out);
        EXPECT_EQ(st.error(), c.code);
        EXPECT_EQ(st.message(), c.code == 0 ? "ok" : "mans rtsp error param");
        EXPECT_EQ(out, c.body);
    }
}

TEST(MansrtspMake, PlayBodiesParseBack) {
    for (int64_t start : {0, 1, 120, 86399}) {
        std::string body;
        ASSERT_TRUE(make_mansrtsp(42, {"PLAY", start, 2.0}, body).ok());
        const MansrtspRequest req = parse(body);
        EXPECT_EQ(req.method, "PLAY");
        EXPECT_EQ(req.cseq, 42);
        EXPECT_EQ(req.has_range, start > 0);
        // Holds for start 0 as well: "npt=now-" sets no range and range_start stays 0.
        EXPECT_EQ(req.range_start, static_cast<uint32_t>(start));
        EXPECT_EQ(req.has_scale, start == 0);
    }
}

}  // namespace
