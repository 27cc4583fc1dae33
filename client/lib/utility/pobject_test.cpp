#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvi-daemon/utility/json_utils.h>
#include <korvi-daemon/utility/pobject.h>

namespace {

PObject integer(uint64_t v) { return PObject(v); }

TEST(PObjectTest, PrintedForms) {
  PObject minusOne;
  minusOne = -1;
  PObject yes;
  yes = true;
  PObject big;
  big = (uint64_t{1} << 32) + 5;
  PObject quote("a\"b\\c\n");
  PObject binary;
  binary = PObject::binary_type{0, 4096, "/a"};
  PObject binaryEx;
  binaryEx = PObject::binary_ex_type{"/p\"", 1, 2, "md5", "s", "r"};
  PObject::buffer_type five;
  five.assign("12345", 5);
  PObject buffer(five);
  PObject list;
  list = PObject::array_type{integer(1), integer(2)};
  PObject map;
  map["b"] = list;
  map["a\"k"] = quote;
  PObject emptyMap;
  emptyMap.asMap();

  struct Case {
    const PObject* value;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {&PObject::empty_object, "null", "null"},
      {&minusOne, "18446744073709551615", "18446744073709551615"},
      {&yes, "1", "1"},
      {&big, "4294967301", "4294967301"},
      {&quote, "\"a\"b\\c\n\"", "\"a\\\"b\\\\c\\n\""},
      {&binary, R"({"offset": 0, "length": 4096, "path": "/a"})", R"({"offset": 0, "length": 4096, "path": "/a"})"},
      {&binaryEx,
       R"({"offset": 1, "length": 2, "path": "/p"", "send_hash": "s", "recv_hash": "r", "hash_algo": "md5"})",
       R"({"offset": 1, "length": 2, "path": "/p"", "send_hash": "s", "recv_hash": "r", "hash_algo": "md5"})"},
      {&buffer, R"({"data_length": 5})", R"({"data_length": 5})"},
      {&list, "[1, 2]", "[1, 2]"},
      {&emptyMap, "{}", "{}"},
      {&map, "{\"a\"k\": \"a\"b\\c\n\", \"b\": [1, 2]}", "{\"a\"k\": \"a\\\"b\\\\c\\n\", \"b\": [1, 2]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value->toString(), c.text);
    EXPECT_EQ(c.value->toJsonString(), c.json);
  }
  EXPECT_EQ(big.asString(), "5");
  EXPECT_EQ(big.asUInt64(), (uint64_t{1} << 32) + 5);
  EXPECT_EQ(minusOne.asInt32(), -1);
  EXPECT_EQ(minusOne.asUInt16(), 0xffff);
  EXPECT_EQ(quote.asUInt64(), 0u);
}

TEST(PObjectTest, EscapingAndPrettyPrinting) {
  EXPECT_EQ(PObject::EscapeJsonString(std::string("\x01\x1f\b\t\f\r/\x7f\xc3\xa9", 10)),
            "\\u0001\\u001F\\b\\t\\f\\r/\x7f\xc3\xa9");

  PObject map;
  map["a"] = integer(1);
  map["b"] = PObject::array_type{integer(1), integer(2)};
  EXPECT_EQ(map.toPrettyString(), "\n{\n    \"a\": 1,\n    \"b\": [\n        1,\n        2\n    ]\n}");
  PObject empty;
  empty.asMap();
  EXPECT_EQ(empty.toPrettyString(), "\n{}");
  PObject nested;
  nested["x"].asArray();
  EXPECT_EQ(nested.toPrettyString(), "\n{\n    \"x\": []\n}");
}

TEST(PObjectTest, KindsAccessorsAndIndexing) {
  PObject zero("0");
  EXPECT_TRUE(zero.asBool());
  EXPECT_FALSE(PObject("").asBool());
  EXPECT_FALSE(PObject().asBool());
  EXPECT_FALSE(integer(0).asBool());
  EXPECT_TRUE(integer(0).isPrimitive());
  EXPECT_FALSE(integer(0).isEmpty());

  PObject text("keep");
  const PObject& readOnly = text;
  EXPECT_EQ(&readOnly.asMap(), &PObject::empty_map);
  EXPECT_TRUE(text.isString());
  text.asMap();
  EXPECT_TRUE(text.isMap());
  EXPECT_TRUE(text.isEmpty());
  EXPECT_TRUE(text.isContainer());

  PObject list;
  list = PObject::array_type{integer(1), integer(2), integer(3)};
  const PObject& constList = list;
  EXPECT_TRUE(constList[3].isNull());
  EXPECT_EQ(constList[2].asUInt64(), 3u);
  try {
    list[3];
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "out_of_range: PObject::operator[]");
  }

  PObject map;
  map["b"] = "B";
  map["a"] = "A";
  const PObject& constMap = map;
  EXPECT_EQ(constMap[size_t{0}].asString(), "A");
  EXPECT_EQ(constMap["b"].asString(), "B");
  EXPECT_TRUE(constMap["zz"].isNull());
  EXPECT_FALSE(map.hasMember("zz"));
  EXPECT_EQ(map.getMembers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list.getMembers().empty());

  // Assigning a part of itself.
  map["c"]["d"] = "deep";
  map = map["c"];
  EXPECT_EQ(map.toString(), R"({"d": "deep"})");
  PObject copy = map;
  copy["d"] = "changed";
  EXPECT_EQ(map["d"].asString(), "deep");
}

TEST(PObjectTest, BufferShrinksOnlyBelowHalf) {
  PObject::buffer_type buffer;
  std::string hundred(100, 'x');
  ASSERT_EQ(buffer.assign(hundred.data(), 100), 0);
  EXPECT_EQ(buffer.capacity(), 100u);
  ASSERT_EQ(buffer.assign("0123456789", 10), 0);
  EXPECT_EQ(buffer.capacity(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()), "0123456789");
  ASSERT_EQ(buffer.assign(hundred.data(), 100), 0);
  ASSERT_EQ(buffer.assign(hundred.data(), 60), 0);
  EXPECT_EQ(buffer.capacity(), 100u);
  EXPECT_EQ(buffer.size(), 60u);
  EXPECT_EQ(buffer.data()[60], 0) << "the old bytes past the new size are zeroed";
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  PObject::buffer_type copy;
  copy = buffer;
  EXPECT_TRUE(copy.empty());
}

TEST(JsonUtilsTest, ParseAndWrite) {
  Json::Value value;
  std::string error;
  EXPECT_FALSE(JsonUtils::FromString("", value, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(JsonUtils::FromString(R"({"b":"x","a":1})", value, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(JsonUtils::ToString(value), R"({"a":1,"b":"x"})");
  EXPECT_EQ(JsonUtils::ToString(Json::Value(Json::objectValue)), "{}");
  const char text[] = "[1,2]trailing";
  EXPECT_TRUE(JsonUtils::FromString(text, 5, value));
  EXPECT_EQ(JsonUtils::ToString(value), "[1,2]");
  EXPECT_EQ(JsonUtils::ToString(JsonUtils::FromString(std::string("{\"k\":[true,null]}"))), R"({"k":[true,null]})");
}

TEST(JsonUtilsTest, NestingTooDeepIsAFailedParse) {
  const std::string deep(5000, '[');
  Json::Value value;
  std::string error;
  EXPECT_FALSE(JsonUtils::FromString(deep, value, &error));
  EXPECT_NE(error.find("stackLimit"), std::string::npos) << error;
  EXPECT_NO_THROW(JsonUtils::FromString(deep));
}

TEST(JsonUtilsTest, ThreadsConvertAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        Json::Value value;
        if (!JsonUtils::FromString(text, value) ||
            JsonUtils::ToString(value) != "{\"i\":" + std::to_string(i) + ",\"t\":" + std::to_string(t) + "}") {
          ++wrong;
        }
        if (!JsonUtils::FromString("{oops").isObject() && JsonUtils::FromString("{oops") == Json::Value(1)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
