/*
 * Drives the log service through to a real SQLite database and the upload queues, then checks what
 * each side received. The database, the service and the queues are process-wide, so the fixture
 * opens a fresh file and drains the queues around each test. A recording time source supplies the
 * timestamps, which makes the stored time exact.
 */
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>

#include <json/value.h>

#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/testing/temp_dir.h>

#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/log/log_db.h>

#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/log_capture.h>

namespace {

using korvi::testing::jsonOf;

// The real log database in a temporary folder as the local store, the upload queues drained.
class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Initializing an open database returns 0 and keeps the old file, so any earlier one has to be
    // closed first.
    LogDB::destroy();
    ASSERT_EQ(LogDB::initialize(dir_.file("log-db.sqlite")), 0);
    ClientLogService::getInstance().setInsertLogDBFn(&LogDB::insertLog);
    drain();
  }
  void TearDown() override {
    // The callback is removed before the database closes, so no later record is sent to a closed
    // store.
    ClientLogService::getInstance().setInsertLogDBFn({});
    drain();
    LogDB::destroy();
  }
  static void drain() {
    std::list<LogData> out;
    UploadLogManager::getInstance().getUploadActivityLog(out);
    // Each pass moves out the details that have a running task id; the first pass that yields none
    // ends the loop.
    while (true) {
      std::list<LogData> details;
      UploadLogManager::getInstance().getUploadResultDetailLog(details);
      if (details.empty()) break;
    }
    UploadLogManager::getInstance().getUploadActivityLog(out);
  }
  // The dump is newest first, so front() is the last record inserted.
  static std::list<LogData> stored() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    return logs;
  }
  static std::list<LogData> handedOver() {
    std::list<LogData> out;
    UploadLogManager::getInstance().getUploadActivityLog(out);
    return out;
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::testing::RecordingTimeSource clock_{1700000000};
  // Declared after clock_, which it refers to, so it is destroyed first.
  tolvkit::testing::ScopedTimeSource installed_{clock_};
};

TEST_F(ActivityLogTest, ArgumentsOtherThanNullOrAnObjectAreRefused) {
  const korvi::testing::LogCapture log;
  ClientLogService& service = ClientLogService::getInstance();
  EXPECT_EQ(service.insertActivityLog(Korvi::LOG_BACKUP_TASK_STARTED, jsonOf("[1]"), true, true), -1);
  // The numbers are jsoncpp's value types: 6 is an array, and 4 below is a string.
  EXPECT_TRUE(log.contains("unacceptable body type [6] for log type [1101]\n"));
  EXPECT_EQ(service.insertActivityLog(Korvi::LOG_BACKUP_TASK_STARTED, Json::Value("text"), true, true), -1);
  EXPECT_TRUE(log.contains("unacceptable body type [4] for log type [1101]\n"));
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(UploadLogManager::getInstance().isUploading());

  // With both flags off a valid object is still accepted with 0, yet it reaches neither the store
  // nor the queue.
  EXPECT_EQ(service.insertActivityLog(Korvi::LOG_ACCOUNT_SIGNED_IN, jsonOf(R"({"task_id":3})"), false, false), 0);
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(UploadLogManager::getInstance().isUploading());
}

TEST_F(ActivityLogTest, StoredAndQueuedAsAsked) {
  ClientLogService& service = ClientLogService::getInstance();
  EXPECT_EQ(service.insertActivityLog(Korvi::LOG_SNAPSHOTS_STARTED, Json::Value(), false, true), 0);
  EXPECT_FALSE(UploadLogManager::getInstance().isUploading());
  // Only 5 and 9 count as positive integers; the others are absent, zero, negative and text.
  const char* const args[] = {R"({"task_id":5})",  R"({"volume_name":"Data"})", R"({"task_id":0})",
                              R"({"task_id":-3})", R"({"task_id":"7"})",        R"({"task_id":9})"};
  for (const char* arg : args)
    EXPECT_EQ(service.insertActivityLog(Korvi::LOG_REASON_NO_MEMORY, jsonOf(arg), true, true), 0);

  const std::list<LogData> logs = stored();
  // One record stored only, plus the six above. Storing does not look at the task id, so all seven
  // are there.
  ASSERT_EQ(logs.size(), 7u);
  EXPECT_EQ(logs.back().type, Korvi::LOG_SNAPSHOTS_STARTED);
  EXPECT_EQ(logs.back().time, 1700000000u);
  EXPECT_EQ(logs.front().event, jsonOf(R"({"task_id":9})"));

  // The hand-over drops every log without a positive task id.
  EXPECT_TRUE(UploadLogManager::getInstance().isUploading());
  const std::list<LogData> out = handedOver();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front().event["task_id"].asInt(), 5);
  EXPECT_EQ(out.back().event["task_id"].asInt(), 9);
  EXPECT_TRUE(UploadLogManager::getInstance().isUploading());  // until a pass finds nothing
  EXPECT_TRUE(handedOver().empty());
  EXPECT_FALSE(UploadLogManager::getInstance().isUploading());
}

TEST_F(ActivityLogTest, ResultDetailsWaitForARunningTaskId) {
  UploadLogManager& queues = UploadLogManager::getInstance();
  LogData log;
  // Only the first event has a positive running task id. The third shares its id of 1 but has a
  // running id of 0, so it stays behind for the lookup by id.
  for (const char* event : {R"({"running_task_id":4,"id":1})", R"({"id":2})", R"({"running_task_id":0,"id":1})"}) {
    log.event = jsonOf(event);
    queues.insertResultDetailLog(log);
  }
  std::list<LogData> out;
  queues.getUploadResultDetailLog(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().event["running_task_id"].asInt(), 4);
  // Both getters append to the list, so the record already taken has to go before the next count.
  out.clear();
  queues.getCachedResultDetailLog(out, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.front().event, jsonOf(R"({"running_task_id":0,"id":1})"));
  EXPECT_TRUE(queues.isUploading());  // the log of id 2 stays queued
}

TEST(BackOffTest, PowerOfTwoPlusUpToTwoSeconds) {
  const struct {
    int attempt;
    int low;
  } cases[] = {{0, 1}, {1, 2}, {2, 4}, {8, 256}, {20, 256}};
  // Attempt 20 is cut to the cap of 8 and gives the same 256 as attempt 8. With 200 draws, missing
  // one of the three possible remainders is practically impossible.
  for (const auto& c : cases) {
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) seen.insert(getBackOffSecs(c.attempt, 8));
    EXPECT_EQ(seen, (std::set<int>{c.low, c.low + 1, c.low + 2})) << c.attempt;
  }
}

}  // namespace
