#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/event_handlers/task_result_handler.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/testing/raised_message.h>

#include <korvi-daemon/testing/json_text.h>
#include <korvi-daemon/testing/log_capture.h>
#include "agent_api_fixture.h"

namespace {

using korvi::testing::jsonOf;

constexpr const char* kResultPath = "/agent-backup/v1/agent/running-task/result/";
constexpr const char* kEventPath = "/agent-backup/v1/event";
// Matches the task_id in the scripted replies; the tests read the success time back from the row
// with this id.
constexpr uint64_t kPolicy = 41;

class TaskResultTest : public korvi::testing::AgentApiTest {
 protected:
  // A policy in the database and, when `held`, in memory.
  static void storePolicy(bool held) {
    BackupPolicy policy;
    policy.policy_id = kPolicy;
    policy.policy_name = "daily";
    // A failed ASSERT leaves only this helper, not the calling test, and the policy is then not
    // put in memory either.
    ASSERT_EQ(SystemDB::updateBackupPolicy(policy), 0);
    if (held) BackupDataManager::getInstance().updateBackupPolicy(policy);
  }

  // The code returned by get() is dropped and value starts empty, so a failed read that leaves it
  // alone looks like a stored empty string.
  static std::string setting(const std::string& key) {
    std::string value;
    Cache::KVService::getInstance().get(key, value);
    return value;
  }

  static void reply(const std::string& data) { replyData(kResultPath, data); }
};

TEST_F(TaskResultTest, RepliesUpdateTheLastBackupAsTheServiceSeesIt) {
  struct Case {
    const char* name;
    const char* data;
    bool backedUp;
    uint64_t successTime;  // of the held policy and its row; 0: untouched
    BackupResult last;     // {0, 0}: untouched
  };
  // The time lies 500 seconds after the rows' time_start, so the checks can tell the backup's
  // reported time (1700000500) from the recorded success time (1700000000).
  const char* kBackup = R"("backup_result":{"last_backup_status":3,"last_backup_time":1700000500})";
  const Case cases[] = {
      {"unknown task ignores the backup result",
       R"({"running_task_result":{"job_action":0,"status":2,"task_id":41,"time_start":1700000000},)"
       "%B}",
       true,
       0,
       {}},
      {"running task changes nothing else",
       R"({"running_task_result":{"job_action":1,"status":1,"task_id":41,"time_start":1700000000},)"
       "%B}",
       true,
       0,
       {}},
      {"finished backup records its start as success",
       R"({"running_task_result":{"job_action":1,"status":4,"task_id":41,"time_start":1700000000},)"
       "%B}",
       true,
       1700000000,
       {1700000500, 3}},
      {"other status records no success",
       R"({"running_task_result":{"job_action":1,"status":5,"task_id":41,"time_start":1700000000},)"
       "%B}",
       true,
       0,
       {1700000500, 3}},
      {"backup result alone", "{%B}", false, 0, {1700000500, 3}},
      {"empty data", "{}", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    storePolicy(true);
    // Seeded with the opposite of what most rows expect, so a "1" afterwards can only come from
    // the handler.
    Cache::KVService::getInstance().set(Cache::KVService::KEY_BACKED_UP, "0");
    // Empty strings mark the two settings as untouched; the checks below expect them back when the
    // handler ignores the backup result.
    Cache::KVService::getInstance().set(Cache::KVService::KEY_LAST_BACKUP_TIME, "");
    Cache::KVService::getInstance().set(Cache::KVService::KEY_LAST_BACKUP_STATUS, "");
    std::string data = c.data;
    data.replace(data.find("%B") == std::string::npos ? data.size() : data.find("%B"),
                 data.find("%B") == std::string::npos ? 0 : 2, kBackup);
    reply(data);

    AsyncEvent event;
    GetRunningTaskResultHandler().handle(event);

    BackupDataManager& state = BackupDataManager::getInstance();
    // Rows with a running_task_result expect true even for job_action 0 or status 5, so the flag
    // follows from the task being there and not from how it went.
    EXPECT_EQ(state.isBackedUp(), c.backedUp);
    EXPECT_EQ(setting(Cache::KVService::KEY_BACKED_UP), c.backedUp ? "1" : "0");
    BackupPolicy held;
    ASSERT_EQ(state.getBackupPolicy(held), 0);
    // The held policy and its row are checked against the same value, since the handler has to
    // keep both in step.
    EXPECT_EQ(held.last_backup_success_time, c.successTime);
    BackupPolicy row;
    ASSERT_EQ(SystemDB::getBackupPolicy(kPolicy, row), 0);
    EXPECT_EQ(row.last_backup_success_time, c.successTime);
    EXPECT_EQ(state.getLastBackupResult().last_backup_time, c.last.last_backup_time);
    EXPECT_EQ(state.getLastBackupResult().last_backup_status, c.last.last_backup_status);
    EXPECT_EQ(setting(Cache::KVService::KEY_LAST_BACKUP_TIME),
              c.last.last_backup_time ? std::to_string(c.last.last_backup_time) : "");
    // Keyed on the time and not on the status: an untouched row expects the seeded empty string,
    // where converting its zero status would give "0".
    EXPECT_EQ(setting(Cache::KVService::KEY_LAST_BACKUP_STATUS),
              c.last.last_backup_time ? std::to_string(c.last.last_backup_status) : "");
  }
}

// The first event keeps its default version, the second carries 88, so the two logged requests
// differ only in that parameter.
TEST_F(TaskResultTest, QueryCarriesTheDeviceAndOnlyANonZeroVersion) {
  AsyncEvent event;
  GetRunningTaskResultHandler().handle(event);
  event.version_id = 88;
  GetRunningTaskResultHandler().handle(event);

  const std::vector<Json::Value> sent = cloud_->requests(kResultPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["method"].asString(), "GET");
  // Query values are logged as lists of strings, hence ["345"] for the numeric device id.
  EXPECT_EQ(sent[0]["query_params"]["device_id"], jsonOf(R"(["345"])")) << sent[0].toStyledString();
  EXPECT_FALSE(sent[0]["query_params"].isMember("version_id"));
  EXPECT_EQ(sent[1]["query_params"]["version_id"], jsonOf(R"(["88"])")) << sent[1].toStyledString();
}

TEST_F(TaskResultTest, FailuresRaiseAfterWhatWasDone) {
  // No policy held: the row is updated, then the handler fails.
  storePolicy(false);
  // Status 2 counts as success here, as status 4 does in the table above.
  reply(R"({"running_task_result":{"job_action":1,"status":2,"task_id":41,"time_start":1700000000}})");
  AsyncEvent event;
  EXPECT_EQ(tolvkit::testing::messageTail(tolvkit::testing::raisedMessage<Korvi::Agent::InternalError>(
                [&] { GetRunningTaskResultHandler().handle(event); })),
            "failed to update policy last backup success time");
  BackupPolicy row;
  ASSERT_EQ(SystemDB::getBackupPolicy(kPolicy, row), 0);
  EXPECT_EQ(row.last_backup_success_time, 1700000000u);
  // The flag and the row keep their new values although the handler threw: nothing is rolled back.
  EXPECT_TRUE(BackupDataManager::getInstance().isBackedUp());

  // A failed query is logged and raised as it came.
  const korvi::testing::LogCapture log;
  cloud_->script(tolvkit::testing::CloudStandin::replyRule(kResultPath, 500, "{}"));
  EXPECT_THROW(GetRunningTaskResultHandler().handle(event), tolvkit::exception::Exception);
  EXPECT_TRUE(log.contains("Get running task result failed, reason: "));
}

TEST_F(TaskResultTest, DoneIdsGoInAscendingOrderAndStopEndsTheReporter) {
  AsyncEventList& events = AsyncEventList::getInstance();
  // Added as 7, then 3, so the expected [3,7] cannot be mere insertion order.
  for (uint64_t serverId : {7u, 3u}) {
    AsyncEvent done;
    done.type = "get_running_task_result";
    done.server_event_id = serverId;
    events.addEvent(done);
    // Removing an added event is what turns its server id into a done id waiting to be reported.
    events.removeEvent(done.id);
  }
  // The future's destructor waits for the handler to return, so the test can end only once the
  // reporter has seen the stop.
  auto reporter = std::async(std::launch::async, [] { DoneEventReportHandler().handle(AsyncEvent()); });
  // The report is sent, then both sets forget the ids.
  EXPECT_TRUE(awaitRequest(kEventPath));
  const std::vector<Json::Value> sent = cloud_->requests(kEventPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"].asString(), "DELETE");
  // Both sides are parsed, so spacing in the body does not matter.
  EXPECT_EQ(jsonOf(sent[0]["body"].asString()), jsonOf(R"({"event_ids":[3,7]})"));
  std::set<unsigned long long> left;
  // Polled because the request is logged before the handler has dealt with the reply; the ids may
  // be forgotten a little later.
  EXPECT_TRUE(eventually([&] {
    events.getDoneServerIds(left);
    std::set<unsigned long long> seen;
    events.getServerIds(seen);
    return left.empty() && seen.empty();
  }));
  EXPECT_TRUE(left.empty());

  // No wake-up is sent: the reporter sees the stop once its one-second wait ends by itself. On a
  // loaded machine that takes well over the second; the bound tells it from a wait without end.
  BackupDataManager::getInstance().setServiceAbort(true, ABORT_REASON_NONE);
  // Must be an ASSERT: get() on a reporter that never ends would block the test run.
  ASSERT_EQ(reporter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Rethrows whatever the handler threw on its thread, so a failure there also fails the test.
  reporter.get();
}

TEST_F(TaskResultTest, AFailedReportKeepsTheIdsForTheNext) {
  AsyncEventList& events = AsyncEventList::getInstance();
  AsyncEvent done;
  done.type = "get_running_task_result";
  done.server_event_id = 5;
  events.addEvent(done);
  events.removeEvent(done.id);
  cloud_->script(tolvkit::testing::CloudStandin::replyRule(kEventPath, 500, "{}"));
  // Called directly on the test's thread, since a failed report leaves the handler by exception
  // instead of going on to wait.
  EXPECT_THROW(DoneEventReportHandler().handle(AsyncEvent()), tolvkit::exception::Exception);
  std::set<unsigned long long> left;
  events.getDoneServerIds(left);
  // Id 5 is still in the done set, where the next report will find it.
  EXPECT_EQ(left, (std::set<unsigned long long>{5}));
}

}  // namespace
