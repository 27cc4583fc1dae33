/*
 * Checks the writer's exact output, the round trip through parser and writer, the error line for
 * damaged text and the masking in log text. Where the log matters, a LogCapture collects what is
 * logged while it lives.
 */
#include <korvi-daemon/utility/json_text.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/testing/log_capture.h>

namespace {

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(JsonTextTest, WritesCompactSortedOneLine) {
  Json::Value value;
  value["b"] = 1;
  value["a"]["list"].append("x y");
  value["a"]["list"].append(Json::Value());
  // "b" was set first but comes second, since Json::Value keeps its members ordered by name.
  EXPECT_EQ(Helper::toJsonString(value), R"({"a":{"list":["x y",null]},"b":1})");
}

TEST(JsonTextTest, ValuesSurviveTheRoundTrip) {
  korvi::testing::LogCapture log;
  // The two long numbers are the largest unsigned and the smallest signed 64-bit integer; passing
  // through a double would change their digits.
  for (const char* text : {R"({"a":[1,2.5,-3,"\u00e9\n",true,false,null],"b":{}})", "[]", "18446744073709551615",
                           "-9223372036854775808", R"("text")", "null"}) {
    const Json::Value value = Helper::fromJsonString(text);
    EXPECT_EQ(Helper::fromJsonString(Helper::toJsonString(value)), value) << text;
  }
  // Without this check two failed parses would count as a round trip, since both give null.
  EXPECT_FALSE(log.contains("Failed to parse")) << log.text();
}

TEST(JsonTextTest, BadTextGivesNullAndOneErrorLine) {
  for (const char* text :
       {R"({"a":1,})", R"([1,2,])", R"({"a":{"b":1})", "", "{'a':1}", R"({"a":1} x)", R"({"a":1}{"b":2})", "[1] 2"}) {
    // A new capture for each text, so that the count of one belongs to that text alone.
    korvi::testing::LogCapture log;
    EXPECT_TRUE(Helper::fromJsonString(text).isNull()) << text;
    EXPECT_EQ(occurrences(log.text(), "Failed to parse json string: [* Line 1, Column"), 1u) << text << "\n"
                                                                                             << log.text();
  }
}

TEST(JsonTextTest, LogTextMasksSecretsAtAnyDepth) {
  const Json::Value value =
      Helper::fromJsonString(R"({"action":"get_token","data":[{"token":"abcdefgh12"},{"otp_code":"445566"}]})");
  const std::string text = Helper::toLogText(value);
  // An ordinary value has to stay readable; only the secrets inside the array's objects are
  // hidden.
  EXPECT_NE(text.find("get_token"), std::string::npos);
  EXPECT_EQ(text.find("abcdefgh12"), std::string::npos) << text;
  EXPECT_EQ(text.find("445566"), std::string::npos) << text;
}

}  // namespace
