/*
 * Tests the rate tables in two layers: pure conversion and merging of JSON settings, then the
 * lookup of those settings in the daemon's queue, held policy and key-value store. Expected tables
 * are lists of minute and bytes, so 07:00 appears as 420, 23:00 as 1380 and a rate of 20 as
 * 2500000.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/scheduling/rate_limiter.h>
#include <korvi-daemon/utility/json_text.h>

#include <korvi-daemon/testing/daemon_state.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

using AgentBackup::RateLimiter;
constexpr int64_t kFree = tolvkit::RateLimiter::UNLIMIT_RATE;

// Turns the steps into pairs, which gtest can compare and print when a case fails.
std::vector<std::pair<int, int64_t>> steps(const RateLimiter::DayTable& table) {
  std::vector<std::pair<int, int64_t>> out;
  for (const tolvkit::TimeRate& step : table) out.emplace_back(step.time, step.rate);
  return out;
}

Json::Value json(const std::string& text) { return Helper::fromJsonString(text); }

// The rate goes into the JSON text unquoted, so a case can pass a number such as 1e300 or, with
// its own quotes, a string. Without a start time the limit covers the whole day.
std::string limited(const std::string& rate, const std::string& start = "", const std::string& end = "") {
  if (start.empty()) return R"({"bandwidth_type":1,"bandwidth_limit_range":false,"bandwidth_rate":)" + rate + "}";
  return R"({"bandwidth_type":1,"bandwidth_limit_range":true,"bandwidth_rate":)" + rate +
         R"(,"bandwidth_start_time":")" + start + R"(","bandwidth_end_time":")" + end + R"("})";
}

TEST(RateLimiterTableTest, OneSettingToADayTable) {
  struct Case {
    std::string setting;
    std::vector<std::pair<int, int64_t>> table;
  };
  const Case cases[] = {
      {R"({"bandwidth_type":0,"bandwidth_rate":20})", {{0, kFree}}},
      {limited("20"), {{0, 2500000}}},
      {limited("20", "07:00", "23:00"), {{0, kFree}, {420, 2500000}, {1380, kFree}}},
      {limited("20", "23:00", "07:00"), {{0, 2500000}, {420, kFree}, {1380, 2500000}}},
      {limited("20", "00:00", "07:00"), {{0, 2500000}, {420, kFree}}},
      {limited("20", "07:00", "00:00"), {{0, kFree}, {420, 2500000}}},
      {limited("20", "07:00", "07:00"), {{0, kFree}}},
      {limited("20", "7:00", "23:00"), {{0, 2500000}, {1380, kFree}}},   // four characters read as 00:00
      {limited("20", "-1:00", "23:00"), {{0, 2500000}, {1380, kFree}}},  // a sign reads as 00:00
      {limited("20000"), {{0, 2500000000}}},                             // past 32 bits
      {limited("0"), {{0, kFree}}},                                      // would stall every upload
      {limited("-5"), {{0, kFree}}},
      {limited("1e300"), {{0, kFree}}},  // past 64 bits
      {limited("\"fast\""), {{0, kFree}}},
  };
  korvi::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(steps(RateLimiter::convertToTimeRate(json(c.setting))), c.table);
  }
  // Checked once after the loop, so it shows that at least one of the unusable rates was logged,
  // not each of them.
  EXPECT_TRUE(log.contains("is not a usable limit"));
}

// In the second and third case one side is stricter all day, so the other side's steps vanish and
// a single step remains. In the last, the server's 5 applies only from 540 to 1020, inside the
// user's 10 from 420 to 1380, which gives five steps.
TEST(RateLimiterTableTest, MergeKeepsTheStricterRateEveryMinute) {
  struct Case {
    std::string server;
    std::string user;
    std::vector<std::pair<int, int64_t>> table;
  };
  const Case cases[] = {
      {R"({"bandwidth_type":0})", limited("20", "07:00", "23:00"), {{0, kFree}, {420, 2500000}, {1380, kFree}}},
      {limited("10"), limited("20", "07:00", "23:00"), {{0, 1250000}}},
      {limited("10", "09:00", "17:00"), limited("5"), {{0, 625000}}},
      {limited("5", "09:00", "17:00"),
       limited("10", "07:00", "23:00"),
       {{0, kFree}, {420, 1250000}, {540, 625000}, {1020, 1250000}, {1380, kFree}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.user);
    EXPECT_EQ(steps(RateLimiter::mergeTimeRate(json(c.server), json(c.user))), c.table);
  }
}

class RateLimiterSettingsTest : public korvi::testing::DaemonStateTest {};

TEST_F(RateLimiterSettingsTest, ServerSettingComesFromTheWaitingTaskBeforeTheHeldPolicy) {
  korvi::testing::LogCapture log;
  // With neither a queued backup nor a held policy, the server side sets no limit.
  EXPECT_EQ(Helper::toJsonString(RateLimiter::getServerTimeRate()), R"({"bandwidth_type":0})");

  BackupPolicy held;
  held.policy_id = 3;
  // A rate without a type is not a usable setting: it is logged and treated as no limit.
  held.bandwidth = R"({"bandwidth_rate":20})";
  state().updateBackupPolicy(held);
  EXPECT_EQ(Helper::toJsonString(RateLimiter::getServerTimeRate()), R"({"bandwidth_type":0})");
  EXPECT_TRUE(log.contains("found error when parsing bandwidth config '{\"bandwidth_rate\":20}'"));

  // The queued task differs from the held policy only in its bandwidth, so the result shows which
  // of the two was read.
  BackupRestoreEvent waiting;
  waiting.event_type = EVENT_TYPE_BACKUP;
  waiting.policy = held;
  waiting.policy.bandwidth = limited("5");
  backups().addEvent(waiting);
  EXPECT_EQ(RateLimiter::getServerTimeRate(), json(limited("5")));
  // No client setting is stored, and the default one has type 0, so the server's 5 megabits,
  // 625000 bytes, hold all day.
  EXPECT_EQ(steps(RateLimiter::getMergedTimeRate()), (std::vector<std::pair<int, int64_t>>{{0, 625000}}));
}

TEST_F(RateLimiterSettingsTest, ClientSettingStoredAndReadBack) {
  const Json::Value defaults = RateLimiter::getClientTimeRate();
  EXPECT_EQ(defaults["bandwidth_type"].asInt(), 0);
  EXPECT_EQ(defaults["bandwidth_rate"].asInt(), 20);
  EXPECT_EQ(defaults["bandwidth_start_time"].asString(), "07:00");

  RateLimiter::setClientTimeRate(json(limited("8")));
  EXPECT_EQ(RateLimiter::getClientTimeRate(), json(limited("8")));
  // Storing does not reject a setting without a type. The raw text stays in the store, as the next
  // check shows, and only reading it back gives the defaults.
  RateLimiter::setClientTimeRate(json(R"({"bandwidth_rate":8})"));
  EXPECT_EQ(setting(Cache::KVService::KEY_BANDWIDTH), R"({"bandwidth_rate":8})");
  EXPECT_EQ(RateLimiter::getClientTimeRate(), defaults);
}

}  // namespace
