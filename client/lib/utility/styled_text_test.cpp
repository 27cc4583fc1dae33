#include <korvi-daemon/utility/styled_text.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <json/reader.h>
#include <json/value.h>

namespace {

Json::Value parsed(const std::string& text) {
  Json::Value value;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, value)) << text;
  return value;
}

// Clients and logs read the styled form: every shape of value comes out as the library writes it.
TEST(StyledTextTest, WritesWhatTheLibraryWrites) {
  struct Case {
    const char* name;
    Json::Value value;
  };
  Json::Value nul(std::string("a\0b", 3));
  Json::Value keyed(Json::objectValue);
  keyed[std::string("k\0ey", 4)] = 1;
  const Case cases[] = {
      {"null", Json::Value()},
      {"negative", Json::Value(Json::Int64(-42))},
      {"largest unsigned", Json::Value(std::numeric_limits<Json::UInt64>::max())},
      {"smallest signed", Json::Value(std::numeric_limits<Json::Int64>::min())},
      {"real", Json::Value(0.1)},
      {"whole real", Json::Value(3.0)},
      {"infinite", Json::Value(std::numeric_limits<double>::infinity())},
      {"true", Json::Value(true)},
      {"escapes", Json::Value("q\"b\\s/\b\f\n\r\t\x01\x1f")},
      {"non-ASCII", Json::Value("Macintosh HD \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
      {"empty string", Json::Value("")},
      {"empty object", Json::Value(Json::objectValue)},
      {"empty array", Json::Value(Json::arrayValue)},
      {"NUL in a string", nul},
      {"NUL in a name", keyed},
      {"status-like",
       parsed(R"({"status": 4097, "content": {"logs": [{"id": 2, "body": {"code": 1, "params": ["volume", "x"]}},
                  {"id": 1, "body": {}}], "billing": {}, "transfer": {"progress": 0.5}, "list": []},
                  "connection": {"proxy": {"use_proxy": false, "port": 0, "url": ""}, "is_auth_fork": "0"}})")},
      {"nested arrays", parsed(R"([[1, [2, []]], [{}], [[{"a": [null]}]], "s", 1.5e300])")},
      {"commented", parsed("{\n// why\n\"a\": 1 /* after */,\n\"b\": [1, // one\n2]\n}")},
  };
  for (const Case& c : cases) EXPECT_EQ(Helper::styledText(c.value), c.value.toStyledString()) << c.name;
}

}  // namespace
