#include <korvi-daemon/scheduling/schedule.h>

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/scoped_env.h>

namespace {

using Scheduling::Schedule;

int64_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return ::timegm(&fields);
}

// 2023-11-13 is a Monday.
int64_t monday(int hour, int minute, int second = 0) { return utc(2023, 11, 13, hour, minute, second); }

std::string timeRule(const std::string& weekdays, int startBy, int hour, int minute, int repeatType) {
  return R"({"time":{"day_choose_by":1,"repeat_type":)" + std::to_string(repeatType) + R"(,"run_weekday":)" + weekdays +
         R"(,"start_by":)" + std::to_string(startBy) + R"(,"run_hour":)" + std::to_string(hour) + R"(,"run_min":)" +
         std::to_string(minute) + "}}";
}

struct NextRunCase {
  const char* name;
  std::string schedule;
  int64_t now;
  int offset;
  int64_t expected;
};

std::vector<NextRunCase> nextRunCases() {
  return {
      {"daily, one second before", timeRule("[1]", 1, 10, 30, 1), monday(10, 29, 59), 0, monday(10, 30)},
      {"daily, exactly at the run", timeRule("[1]", 1, 10, 30, 1), monday(10, 30), 0, utc(2023, 11, 20, 10, 30, 0)},
      {"hourly, before the first", timeRule("[1]", 1, 22, 30, 2), monday(22, 10), 0, monday(22, 30)},
      {"hourly, between two", timeRule("[1]", 1, 22, 30, 2), monday(22, 40), 0, monday(23, 30)},
      {"hourly, after the last", timeRule("[1]", 1, 22, 30, 2), monday(23, 45), 0, utc(2023, 11, 20, 22, 30, 0)},
      {"local time ahead of UTC", timeRule("[1]", 1, 1, 0, 1), utc(2023, 11, 12, 10, 0, 0), 28800,
       utc(2023, 11, 12, 17, 0, 0)},
      {"local time behind UTC", timeRule("[1]", 1, 22, 0, 1), utc(2023, 11, 14, 2, 59, 0), -18000,
       utc(2023, 11, 14, 3, 0, 0)},
      {"start_by other than 1 keeps 01:00", timeRule("[1]", 0, 9, 45, 1), monday(0, 0), 0, monday(1, 0)},
      {"weekdays across the week end", timeRule("[0,6]", 1, 8, 0, 1), monday(9, 0), 0, utc(2023, 11, 18, 8, 0, 0)},
      {"last minute of the day", timeRule("[1]", 1, 23, 59, 1), monday(23, 58), 0, monday(23, 59)},
      {"no weekday", timeRule("[]", 1, 10, 30, 1), monday(10, 0), 0, 0},
      {"weekday numbers outside the week", timeRule("[7,-1]", 1, 10, 30, 1), monday(10, 0), 0, 0},
  };
}

TEST(ScheduleTest, NextRunIsTheFirstRunStrictlyAfterNow) {
  for (const NextRunCase& c : nextRunCases()) {
    const Schedule schedule = Schedule::fromJsonString(c.schedule);
    EXPECT_EQ(Scheduling::getNextScheduleTimestamp(schedule, c.now, c.offset), c.expected) << c.name;
  }
  EXPECT_FALSE(Schedule::fromJsonString(timeRule("[]", 1, 10, 30, 1)).isScheduled());
  EXPECT_EQ(Scheduling::getNextScheduleTimestamp(Schedule(), monday(10, 0), 0), 0);
}

TEST(ScheduleTest, ValidityRule) {
  const std::string window167(167, '1');
  const std::string window168(168, '1');
  const std::string event = R"("event":{"interval":2,"unit":2,"types":[1,3]})";
  const std::string time = R"("day_choose_by":1,"repeat_type":1,"run_weekday":[1],"start_by":1)";
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"{" + event + "}", true},
      {"{\"time\":{" + time + "}}", true},
      {"{" + event + ",\"time\":{" + time + ",\"run_hour\":23,\"run_min\":59}}", true},
      {"{\"time\":{" + time + ",\"backup_window\":\"" + window168 + "\"}}", true},
      {"{\"time\":{" + time + ",\"backup_window\":\"" + window167 + "\"}}", false},
      {R"({"event":{"interval":2,"unit":2,"types":1}})", false},
      {R"({"event":{"interval":2,"unit":2,"types":[1,"3"]}})", false},
      {R"({"event":{"interval":"2","unit":2,"types":[1]}})", false},
      {R"({"event":[]})", false},
      {R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[1]}})", false},
      {R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":1,"start_by":1}})", false},
      {"{\"time\":{" + time + ",\"run_hour\":\"10\"}}", false},
      {"{\"time\":{" + time + ",\"run_hour\":24}}", false},
      {"{\"time\":{" + time + ",\"run_hour\":-1}}", false},
      {"{\"time\":{" + time + ",\"run_min\":60}}", false},
      {R"({"time":"10:00"})", false},
      {R"({"events":[1]})", false},
      {"{}", false},
      {"[1]", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    const Json::Value value = Helper::fromJsonString(c.text);
    EXPECT_EQ(Schedule::isValidParameter(value), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                    [&] { Schedule::fromJson(value); })),
                "sched_content must not be null or empty")
          << c.text;
    }
  }
  // Comments are skipped, so this text is the empty object.
  for (const char* text : {"{}", "// comment\n{}"}) {
    EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                  [&] { Schedule::fromJsonString(text); })),
              "sched_content must not be null or empty")
        << text;
  }
  for (const char* text : {"", "{not json", R"({"time":)"}) {
    EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<tolvkit::exception::InvalidArgument>(
                  [&] { Schedule::fromJsonString(text); })),
              "Failed to parse schedule content")
        << text;
  }
}

TEST(ScheduleTest, ParsedFieldsAndTrigger) {
  const Schedule schedule = Schedule::fromJsonString(
      R"({"events":[3,1],"event":{"interval":1,"unit":3,"types":[2]},"time":{"day_choose_by":2,"repeat_type":2,)"
      R"("run_weekday":[2,4],"start_by":1,"run_hour":7,"run_min":5,"repeat_hour":3}})");
  EXPECT_EQ(schedule.triggerEvents(), (std::set<Scheduling::TriggerEvent>{1, 3}));
  EXPECT_EQ(schedule.dayChooseBy(), 2);
  EXPECT_EQ(schedule.repeatType(), 2);
  EXPECT_EQ(schedule.runOnHour(), 7);
  EXPECT_EQ(schedule.runOnMin(), 5);
  EXPECT_EQ(schedule.repeatHour(), 3);
  EXPECT_EQ(schedule.getBackupWindow(), std::string(168, '1'));
  for (int day = Schedule::SUNDAY; day <= Schedule::SATURDAY; ++day) {
    EXPECT_EQ(schedule.runOn(static_cast<Schedule::WeekDays>(day)), day == 2 || day == 4) << day;
  }
  // Tuesday 2023-11-14: only the run hour and minute of a selected day match, seconds aside.
  struct tm local = Scheduling::breakDownUtc(utc(2023, 11, 14, 7, 5, 42));
  EXPECT_TRUE(schedule.isTriggered(local));
  local.tm_hour = 8;
  EXPECT_FALSE(schedule.isTriggered(local));
  EXPECT_FALSE(schedule.isTriggered(Scheduling::breakDownUtc(utc(2023, 11, 15, 7, 5, 0))));

  const Schedule eventOnly = Schedule::fromJsonString(R"({"event":{"interval":1,"unit":1,"types":[]}})");
  EXPECT_EQ(eventOnly.runOnHour(), 1);
  EXPECT_EQ(eventOnly.runOnMin(), 0);
  EXPECT_FALSE(eventOnly.isScheduled());
  EXPECT_TRUE(eventOnly.checkBackupWindowAllow(3, 4));
}

std::string windowWithZeroAt(size_t position) {
  std::string window(168, '1');
  window[position] = '0';
  return window;
}

Schedule scheduleWithWindow(const std::string& window) {
  return Schedule::fromJsonString(
      R"({"time":{"day_choose_by":1,"repeat_type":1,"run_weekday":[1],"start_by":1,"backup_window":")" + window +
      "\"}}");
}

TEST(ScheduleTest, WindowPositionsWrapAroundTheWeek) {
  struct Case {
    int weekday;
    int hour;
    size_t position;
  };
  const std::vector<Case> cases = {{0, 0, 0}, {6, 23, 167}, {7, 0, 0}, {-1, 23, 167}, {1, 5, 29}, {-8, 0, 144}};
  for (const Case& c : cases) {
    EXPECT_FALSE(scheduleWithWindow(windowWithZeroAt(c.position)).checkBackupWindowAllow(c.weekday, c.hour))
        << c.weekday << "," << c.hour;
    EXPECT_TRUE(scheduleWithWindow(windowWithZeroAt((c.position + 1) % 168)).checkBackupWindowAllow(c.weekday, c.hour))
        << c.weekday << "," << c.hour;
  }
  std::string others(168, '2');
  others[10] = 'x';
  EXPECT_TRUE(scheduleWithWindow(others).checkBackupWindowAllow(0, 10));
  EXPECT_TRUE(scheduleWithWindow(others).checkBackupWindowAllow(0, 11));
}

TEST(ScheduleTest, LocalTimeForLogLines) {
  const tolvkit::testing::ScopedEnv zone("TZ", "CST-8");
  ::tzset();
  EXPECT_EQ(Scheduling::formatLocalTime(1700000000, "%Y%m%d %H:%M:%S"), "20231115 06:13:20");
  const std::string longest = std::string(25, 'Y') + "%Y%Y%Y%Y%Y%Y";
  EXPECT_EQ(Scheduling::formatLocalTime(1700000000, longest), std::string(25, 'Y') + "202320232023202320232023");
  EXPECT_EQ(Scheduling::formatLocalTime(1700000000, "Y" + longest), "");
}

TEST(ScheduleTest, ThreadsComputingAtOnceAgree) {
  const std::vector<NextRunCase> cases = nextRunCases();
  std::vector<int64_t> expected;
  for (const NextRunCase& c : cases) expected.push_back(c.expected);
  const std::string window = windowWithZeroAt(29);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        std::vector<int64_t> got;
        for (const NextRunCase& c : cases) {
          got.push_back(Scheduling::getNextScheduleTimestamp(Schedule::fromJsonString(c.schedule), c.now, c.offset));
        }
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(scheduleWithWindow(window).checkBackupWindowAllow(1, 5));
        EXPECT_EQ(Scheduling::breakDownUtc(monday(10, 0)).tm_wday, 1);
        EXPECT_EQ(Scheduling::formatLocalTime(0, "%Y").size(), 4u);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
