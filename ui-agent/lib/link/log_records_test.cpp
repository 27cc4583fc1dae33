#include <korvi-ui/link/log_records.h>

#include <gtest/gtest.h>

#include <json/reader.h>

#include <string>
#include <vector>

namespace {

Json::Value parse(std::string const& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

TEST(LogRecordsTest, NewerRecordsOldestFirst) {
  struct Case {
    const char* logs;
    uint64_t after;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {R"([{"id":3},{"id":1},{"id":2}])", 0, {1, 2, 3}},
      {R"([{"id":3},{"id":1},{"id":2}])", 2, {3}},
      {R"([{"id":3}])", 3, {}},
      // Ids are unsigned 64-bit: beyond 32 bits and beyond the signed range still order.
      {R"([{"id":18446744073709551615},{"id":4294967296},{"id":4294967295}])",
       4294967295,
       {4294967296ull, 18446744073709551615ull}},
      {R"([{"id":-4},{"id":"7"},{},"x",{"id":5}])", 0, {5}},
      {R"({"id":5})", 0, {}},
      {R"(null)", 0, {}},
  };
  for (Case const& c : cases) {
    const QList<korvi::ui::LogData> records = korvi::ui::newLogRecords(parse(c.logs), c.after);
    std::vector<uint64_t> ids;
    for (korvi::ui::LogData const& r : records) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.logs;
  }
}

TEST(LogRecordsTest, FieldsAreCopied) {
  const QList<korvi::ui::LogData> records =
      korvi::ui::newLogRecords(parse(R"([{"id":9,"time":1700000000,"type":6003,"body":{"path":"/a"}},{"id":10}])"), 0);
  ASSERT_EQ(records.size(), 2);
  EXPECT_EQ(records[0].time, 1700000000u);
  EXPECT_EQ(records[0].type, 6003);
  EXPECT_EQ(records[0].body, parse(R"({"path":"/a"})"));
  EXPECT_EQ(records[1].time, 0u);
  EXPECT_EQ(records[1].type, 1000);
  EXPECT_TRUE(records[1].body.isNull());
}

}  // namespace
