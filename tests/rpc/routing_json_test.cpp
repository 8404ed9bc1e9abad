/*
 * Checks, without a server, how URL mappings are parsed and matched and how protobuf messages are
 * turned into JSON and back. Mapping text is parsed into normalised paths; a map is then filled by
 * hand and queried for a target number and the part of the path that the wildcard covered. The
 * JSON tests print messages under several options and parse bodies into a message that already
 * holds data. The tests are built around tables of cases run through one loop.
 */
#include <gtest/gtest.h>

#include "echo.pb.h"
#include "rpc/json_pb.h"
#include "rpc/restful_map.h"

namespace {

TEST(RestfulMappingTest, ParsesAcceptedAndRejectsBadForms) {
    struct Case {
        std::string text;
        std::vector<std::string> paths;  // empty: rejected
    };
    // The first six are accepted: runs of slashes collapse, spaces around a pair are dropped and
    // one trailing comma is allowed. The rest are refused, among them a doubled comma, a path
    // without a leading slash, a "*" that is only part of a segment and a second "*".
    const Case cases[] = {
        {"/gbs/version => Version,/gbs/media => GetMediaList", {"/gbs/version", "/gbs/media"}},
        {"  /web/*  =>  default_method  ", {"/web/*"}},
        {"//ky//play/* => default_method", {"/ky/play/*"}},
        {"/a/*/b => M", {"/a/*/b"}},
        {"/a => M,", {"/a"}},
        {"/* => M", {"/*"}},
        {"", {}},
        {"/a => M,,/b => N", {}},
        {"/a M", {}},
        {"a => M", {}},
        {"/a => ", {}},
        {"/a*b => M", {}},
        {"/a/*/*/b => M", {}},
        {"/a b => M", {}},
    };
    for (const Case& c : cases) {
        std::vector<rpc::RestfulMapping> out;
        std::string error;
        bool ok = rpc::ParseRestfulMappings(c.text, &out, &error);
        EXPECT_EQ(!c.paths.empty(), ok) << c.text << ": " << error;
        if (!ok) continue;
        ASSERT_EQ(c.paths.size(), out.size()) << c.text;
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(c.paths[i], out[i].path) << c.text;
    }
}

TEST(RestfulMappingTest, MatchesExactFirstThenLongestPrefix) {
    rpc::RestfulMap map;
    ASSERT_TRUE(map.Add("/gbs/media", 1));
    ASSERT_TRUE(map.Add("/ky/*", 2));
    ASSERT_TRUE(map.Add("/ky/play/*", 3));
    ASSERT_TRUE(map.Add("/ky/play/fixed", 4));
    ASSERT_TRUE(map.Add("/v/*/info", 5));
    ASSERT_TRUE(map.Add("/*", 6));
    EXPECT_FALSE(map.Add("//gbs/media/", 7));  // same path once normalised
    EXPECT_FALSE(map.Add("/ky/*", 7));

    struct Case {
        std::string path;
        int target;
        std::string unresolved;
    };
    const Case cases[] = {
        {"/gbs/media", 1, ""},
        {"//gbs//media/", 1, ""},
        {"/ky/record/plan", 2, "record/plan"},
        {"/ky/play/a/b.ts", 3, "a/b.ts"},
        {"/ky/play", 3, ""},
        {"/ky/play/fixed", 4, ""},
        {"/ky/playx", 2, "playx"},
        {"/v/cam1/info", 5, "cam1"},
        {"/v/cam1/other", 6, "v/cam1/other"},
        {"/", 6, ""},
    };
    for (const Case& c : cases) {
        // Seeded so that an exact match has to clear it, not merely leave it alone.
        std::string unresolved = "?";
        EXPECT_EQ(c.target, map.Match(c.path, &unresolved)) << c.path;
        EXPECT_EQ(c.unresolved, unresolved) << c.path;
    }
    rpc::RestfulMap narrow;
    ASSERT_TRUE(narrow.Add("/gbs/media", 1));
    EXPECT_EQ(-1, narrow.Match("/gbs/media/x", nullptr));
    EXPECT_EQ(-1, narrow.Match("/gbs", nullptr));
}

TEST(JsonPrintTest, PrintsAsTheNodeExpects) {
    rpctest::EchoResponse full;
    full.set_message("m\"\n");
    // This is -(2^53 + 1), which a double cannot hold: printing through one would change the last
    // digit.
    full.set_big(-9007199254740993LL);
    // The largest uint64; treated as signed it would print as -1.
    full.set_ubig(18446744073709551615ULL);
    full.set_color(rpctest::BLUE);
    // The length is given because the first byte is NUL; the bytes 00 ff 10 are AP8Q in base64.
    full.set_data(std::string("\x00\xff\x10", 3));
    full.mutable_inner()->set_a(3);
    (*full.mutable_tags())["k"] = 7;
    full.set_ratio(0.1);
    full.add_inners();

    rpctest::EchoResponse empty;
    rpc::Pb2JsonOptions zeros;
    zeros.always_print_primitive_fields = true;
    rpc::Pb2JsonOptions arrays;
    arrays.jsonify_empty_array = true;
    rpc::Pb2JsonOptions both = zeros;
    both.jsonify_empty_array = true;

    struct Case {
        const google::protobuf::Message* msg;
        rpc::Pb2JsonOptions opt;
        std::string json;
    };
    // The two switches are independent: one adds unset scalars, the other empty repeated fields
    // and maps. The unset message field inner is left out under both.
    const Case cases[] = {
        {&full, {},
         R"({"message":"m\"\n","big":-9007199254740993,"color":"BLUE","data":"AP8Q","inner":{"a":3},)"
         R"("tags":{"k":7},"ratio":0.1,"ubig":18446744073709551615,"inners":[{}]})"},
        {&empty, {}, "{}"},
        {&empty, zeros, R"({"message":"","big":0,"count":0,"color":"RED","data":"","ratio":0,"flag":false,"ubig":0})"},
        {&empty, arrays, R"({"items":[],"tags":{},"inners":[]})"},
        {&empty, both,
         R"({"message":"","big":0,"count":0,"items":[],"color":"RED","data":"","tags":{},"ratio":0,"flag":false,"ubig":0,"inners":[]})"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(rpc::ProtoMessageToJson(*c.msg, &out, c.opt));
        EXPECT_EQ(c.json, out);
    }
    rpc::Pb2JsonOptions pretty;
    pretty.pretty_json = true;
    rpctest::Inner inner;
    inner.set_a(1);
    std::string out;
    ASSERT_TRUE(rpc::ProtoMessageToJson(inner, &out, pretty));
    EXPECT_EQ("{\n  \"a\": 1\n}", out);
}

TEST(JsonParseTest, AcceptsNamesNumbersAndIgnoresUnknownKeys) {
    struct Case {
        std::string json;
        bool ok;
        rpctest::Color color;
        int64_t big;
    };
    const Case cases[] = {
        {R"({"color":"GREEN","big":"12"})", true, rpctest::GREEN, 12},
        {R"({"color":2,"big":9007199254740993})", true, rpctest::BLUE, 9007199254740993LL},
        {R"({"zzz":[1,2,{"a":null}],"sleep_ms":1})", true, rpctest::RED, 0},
        {R"({"color":"PURPLE","big":3})", true, rpctest::RED, 3},  // unknown enum names are skipped like unknown keys
        {R"({"big":1.5})", false, rpctest::RED, 0},
        {"[1]", false, rpctest::RED, 0},
        {R"({"message":)", false, rpctest::RED, 0},
        // nested far deeper than any body needs: refused, or skipped under an unknown key
        {R"({"message":)" + std::string(100000, '['), false, rpctest::RED, 0},
        {R"({"zzz":)" + std::string(100000, '[') + std::string(100000, ']') + "}", true, rpctest::RED, 0},
    };
    for (const Case& c : cases) {
        rpctest::EchoRequest req;
        // Old content has to be gone after a parse, a failed one included, which the last check of
        // the loop confirms.
        req.set_message("stale");
        std::string error;
        EXPECT_EQ(c.ok, rpc::JsonToProtoMessage(c.json, &req, &error)) << c.json;
        // An error text goes with a failure and only with a failure.
        EXPECT_EQ(c.ok, error.empty()) << c.json;
        EXPECT_EQ(c.color, req.color()) << c.json;
        EXPECT_EQ(c.big, req.big()) << c.json;
        EXPECT_EQ("", req.message()) << c.json;
    }
}

}  // namespace
