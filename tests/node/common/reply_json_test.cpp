/*
 * Checks how error codes become reply texts and reach the response messages, and how the parameter
 * and JSON helpers treat odd input. An SStatus carries a code and a text; ky_set_error writes both
 * into a response context after the text rule checked by the ErrorCode tests has chosen the
 * wording. The helpers report bad input through defaults, empty values or a false result.
 */
#include <gtest/gtest.h>

#include "common/error_code.h"
#include "common/json_utils.h"
#include "common/ky_response.h"
#include "common/qv_request_param.h"
#include "ky_base.pb.h"
#include "qv_base.pb.h"

TEST(ErrorCode, TableTexts) {
    // The codes 52, -1 and 100020005 share the general text that sends the user to the
    // administrator, while 199999999 has a shorter one.
    const std::pair<int, const char*> cases[] = {
        {0, "成功"},          {2, "操作失败"},          {9, "不存在"},
        {53, "TAV错误"},      {52, "未知错误,请联系管理员"}, {-1, "未知错误,请联系管理员"},
        {100030005, "通道离线"}, {100020005, "未知错误,请联系管理员"}, {199999999, "未知错误"},
        {621, "服务已存在"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(error_code_text(code), text) << code;
    }
}

TEST(ErrorCode, ReplyTextRule) {
    EXPECT_EQ(error_message_for(0, "ok"), "成功");
    // The English text given with code 2 is replaced by the table text, while the Chinese text
    // given with code 9 is kept.
    EXPECT_EQ(error_message_for(2, "getConfigs failed"), "操作失败");
    EXPECT_EQ(error_message_for(9, "流不存在啊"), "流不存在啊");
    EXPECT_EQ(error_message_for(-1, "x"), "未知错误,请联系管理员");
    SStatus s = error_status(4, "device_id");
    EXPECT_EQ(s.error(), 4);
    EXPECT_EQ(s.message(), "参数错误[ device_id ]");
    EXPECT_EQ(error_status(4, "").message(), "参数错误");
}

TEST(KyResponse, FillsEitherContextKind) {
    qv::ResponseContext qv;
    ky_set_error(&qv, SStatus(2, "bad things"));
    EXPECT_EQ(qv.err_code(), 2);
    EXPECT_EQ(qv.err_msg(), "操作失败");

    lumenfold::ky::ResponseContext ky;
    // A default SStatus holds the text "ok", yet the reply must show the table text for code 0.
    ky_set_error(&ky, SStatus());
    EXPECT_EQ(ky.err_code(), 0);
    EXPECT_EQ(ky.err_msg(), "成功");

    ky_set_ky_error(&ky, SStatus(3, "不支持的操作类型!"));
    EXPECT_EQ(ky.err_code(), 3);
    EXPECT_EQ(ky.err_msg(), "不支持的操作类型!");

    // Not a response context: left alone.
    qv::RequestContext other;
    other.set_token("t");
    ky_set_error(&other, SStatus(2, "x"));
    EXPECT_EQ(other.token(), "t");
}

TEST(KyResponseDeathTest, NullContextStops) {
    qv::ResponseContext* none = nullptr;
    // EXPECT_DEATH makes the call in a child process, so the abort does not end this one, and
    // looks for the condition in the child's stderr.
    EXPECT_DEATH(ky_set_error(none, SStatus()), "ctx != nullptr");
}

TEST(ParamHelper, GetLongAndValue) {
    ParamHelper::Params params;
    params["n"] = "42";
    params["neg"] = " -7";
    params["tail"] = "5x";
    params["after"] = "5 ";
    params["empty"] = "";
    params["huge"] = "99999999999999999999999";
    // Leading blanks are accepted, but characters after the digits, even a blank, give the default
    // of -1. A number too large for long is clamped to the maximum and does not give the default.
    const std::pair<const char*, long> cases[] = {
        {"n", 42}, {"neg", -7}, {"tail", -1}, {"after", -1}, {"empty", -1}, {"missing", -1},
        {"huge", std::numeric_limits<long>::max()},
    };
    for (const auto& [key, want] : cases) {
        EXPECT_EQ(ParamHelper::get_long(params, key, -1), want) << key;
    }
    EXPECT_EQ(ParamHelper::get_value(params, "n"), "42");
    EXPECT_EQ(ParamHelper::get_value(params, "missing"), "");
}

TEST(Json, ParseAndWrite) {
    Json::Value v;
    EXPECT_FALSE(parseJsonFromString("", v));
    EXPECT_FALSE(parseJsonFromString("{bad", v));
    EXPECT_TRUE(v.isNull());
    ASSERT_TRUE(parseJsonFromString(R"({"名":"值","n":1})", v));
    EXPECT_EQ(getJsonString(v, false), R"({"n":1,"名":"值"})");
    EXPECT_NE(Ky::getStyledString(v).find("\n"), std::string::npos);
    EXPECT_EQ(parseJson("[1,2]").size(), 2u);
    EXPECT_TRUE(parseJson("nope").isNull());
}

TEST(Json, RangesMergesAndChecks) {
    Json::Value arr = parseJson("[0,1,2,3]");
    EXPECT_EQ(getJsonString(getJsonArrayRange(arr, 1, 2), false), "[1,2]");
    EXPECT_EQ(getJsonArrayRange(arr, -1, 2).size(), 0u);
    // A range that runs past the end is cut, leaving the one element at index 3.
    EXPECT_EQ(getJsonArrayRange(arr, 3, 9).size(), 1u);

    Json::Value merged = mergeJsonObject(parseJson(R"({"x":1})"), parseJson(R"({"x":2,"y":3})"));
    // For a key present in both objects the first argument wins, so x stays 1.
    EXPECT_EQ(merged["x"].asInt(), 1);
    EXPECT_EQ(merged["y"].asInt(), 3);
    EXPECT_EQ(mergeJsonArray(parseJson("[1]"), parseJson("[2,3]")).size(), 3u);
    EXPECT_TRUE(mergeJsonArray(Json::Value(1), Json::Value("a")).isArray());

    Json::Value obj = parseJson(R"({"s":"5","n":5,"b":true,"big":5000000000,"o":{},"a":[]})");
    EXPECT_TRUE(isBadJsonNumber(obj, "s"));
    EXPECT_FALSE(isBadJsonNumber(obj, "n"));
    EXPECT_TRUE(isBadJsonNumber(obj, "b"));
    // 5000000000 is a number but lies above the 32-bit maximum of 2147483647.
    EXPECT_TRUE(isBadJsonInt(obj, "big"));
    EXPECT_FALSE(isBadJsonBool(obj, "b"));
    EXPECT_FALSE(isBadJsonObject(obj, "o"));
    EXPECT_FALSE(isBadJsonArray(obj, "a"));
    EXPECT_TRUE(isBadJsonString(obj, "missing"));
    // A value that is not an object gives false, so false alone does not prove that the field
    // exists.
    EXPECT_FALSE(isBadJsonString(Json::Value(3), "s"));
}
