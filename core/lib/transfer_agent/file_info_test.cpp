// Object-store records: sequence-numbered names, FileInfo values, time texts.
#include <gtest/gtest.h>

#include <time.h>

#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/transfer_agent/file_info.h>
#include <tolvkit/transfer_agent/transfer_tolvcloud.h>

namespace tolvkit {
namespace {

constexpr size_t kNoDot = std::numeric_limits<size_t>::max();
constexpr uint64_t kNoId = std::numeric_limits<uint64_t>::max();

int64_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return static_cast<int64_t>(::timegm(&fields));
}

// The process's local zone set to `tz` for one scope.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

TEST(SequenceIdTest, NamesAndTheirIds) {
  struct Case {
    std::string name;
    size_t dot;
    uint64_t id;
  };
  const Case cases[] = {
      {"bucket.12", 6, 12},     {"a.b.3", 3, 3},
      {"file. 7", 4, 7},        {"file.+7", 4, 7},
      {"file_map.db.0", 11, 0}, {"nodot", kNoDot, kNoId},
      {"ends.", kNoDot, kNoId}, {"file.3x", kNoDot, kNoId},
      {"", kNoDot, kNoId},      {"f.x", kNoDot, kNoId},
      {"f. ", kNoDot, kNoId},   {"dir.1/x", kNoDot, kNoId},
      {"f.-1", 1, kNoId},       {"f.18446744073709551615", 1, kNoId},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getSequenceId(c.name), std::make_pair(c.dot, c.id)) << "[" << c.name << "]";
  }
  EXPECT_THROW(getSequenceId("f.99999999999999999999"), std::out_of_range);
  EXPECT_EQ(getSequenceId(std::string("f.1\0"
                                      "2",
                                      5)),
            std::make_pair(kNoDot, kNoId));
}

TEST(FileInfoTest, FlagsFollowTheSettersAndClearKeepsThePath) {
  FileInfo info(Path("a/b.3"));
  EXPECT_TRUE(info.isUnknowType());
  EXPECT_FALSE(info.hasSize() || info.hasMtime() || info.hasETag());
  EXPECT_EQ(info.getSize(), 0);
  EXPECT_EQ(info.getETag(), "");

  info.setSize(4096);
  info.setMtime(int64_t{77});
  info.setETag("x1");
  info.setDirType();
  EXPECT_TRUE(info.hasSize() && info.hasMtime() && info.hasETag() && info.isDirType());

  FileInfo copy(info);
  FileInfo assigned;
  assigned = info;
  const FileInfo& same = assigned;
  assigned = same;
  info.setRegType();
  info.setETag("changed");
  EXPECT_TRUE(copy.isDirType());
  EXPECT_EQ(copy.getETag(), "x1");
  EXPECT_EQ(assigned.getSize(), 4096);
  EXPECT_EQ(assigned.getRpath().posix_str(), "a/b.3");

  info.clear();
  EXPECT_EQ(info.getRpath().posix_str(), "a/b.3");
  EXPECT_FALSE(info.hasSize() || info.hasMtime() || info.hasETag());
  EXPECT_TRUE(info.isUnknowType());
  EXPECT_EQ(info.getSize(), 0);
  EXPECT_EQ(info.getMtime(), 0);
  EXPECT_EQ(info.getETag(), "");
}

TEST(FileInfoTest, TimeTextsAndTheirFailures) {
  ScopedZone zone("UTC0");
  FileInfo info;
  info.setMtime("2023-05-04T10:20:30.123456", "%Y-%m-%dT%H:%M:%S");
  EXPECT_TRUE(info.hasMtime());
  EXPECT_EQ(info.getMtime(), utc(2023, 5, 4, 10, 20, 30));

  FileInfo bad;
  const std::string message = testing::raisedMessage<exception::InvalidArgument>([&] { bad.setMtime("abc", "%Y"); });
  EXPECT_NE(message.find("std::get_time[abc], format[%Y]"), std::string::npos) << message;
  EXPECT_FALSE(bad.hasMtime());

  EXPECT_EQ(convert_GMT_time_str("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_NO_THROW(convert_GMT_time_str("not a date"));
}

TEST(FileInfoTest, TextForm) {
  ScopedZone zone("XYZ-2");  // two hours east of UTC
  FileInfo info(Path("a/b.3"));
  info.setRegType();
  info.setSize(4096);
  info.setMtime(utc(2023, 5, 4, 8, 20, 30));
  info.setETag("x1");
  std::ostringstream out;
  out << info;
  EXPECT_EQ(out.str(), "Reg\t2023-05-04 10:20:30 +0200\t4096\ta/b.3\tx1\n");

  FileInfo folder(Path("sub"));
  folder.setDirType();
  std::ostringstream dirText;
  dirText << folder << FileInfo();
  EXPECT_EQ(dirText.str(), "Dir\t1970-01-01 02:00:00 +0200\t0\tsub\t\nNon\t1970-01-01 02:00:00 +0200\t0\t\t\n");
}

}  // namespace
}  // namespace tolvkit
