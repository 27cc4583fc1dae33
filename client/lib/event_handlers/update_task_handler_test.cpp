/*
 * Checks the policy and running-task updates by the requests they send and by what they leave in
 * BackupDataManager and the backup/restore event list. Each test scripts replies for one or both
 * paths, runs a handler on its own thread and reads the singletons back. The two finished guards
 * start down, so a raised guard shows which handler got to its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/event_handlers/update_task_handler.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/event_list/backup_restore_event_list.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db_data.h>
#include <tolvkit/testing/cloud_standin.h>

#include <korvi-daemon/testing/log_capture.h>
#include "agent_api_fixture.h"

namespace {

constexpr const char* kPolicyPath = "/agent-backup/v1/device/345/backup-policy";
constexpr const char* kRunningPath = "/agent-backup/v1/agent/running-task";
// Its policy_id 41 is the first policy in kOnePolicy, so the new task finds its policy once that
// reply has been stored.
constexpr const char* kOneRunningTask =
    R"({"running_tasks":[{"id":5,"type":1,"device_id":345,"policy_id":41,"status":1,"backup_task":{"trigger_type":1}}]})";
constexpr const char* kOnePolicy = R"({"backup_policys":[{"policy_id":41,"policy_name":"first"},)"
                                   R"({"policy_id":42,"policy_name":"second"}]})";

// Both first-update guards down and the backup/restore list loaded from this test's database.
class UpdateTaskTest : public korvi::testing::AgentApiTest {
 protected:
  void SetUp() override {
    AgentApiTest::SetUp();
    // Has to follow the base SetUp, which prepares the database the list is loaded from.
    BackupRestoreEventList::rebuildInstanceForTesting();
    setGuards(false);
  }
  void TearDown() override {
    setGuards(false);
    BackupRestoreEventList::getInstance().clearAllEvents();
    AgentApiTest::TearDown();
  }
  static void setGuards(bool finished) {
    BackupDataManager::getInstance().setUpdateTaskEventGuardFinished(finished);
    BackupDataManager::getInstance().setUpdateRunningTaskEventGuardFinished(finished);
  }
  // The paths of the requests sent, in order.
  static std::vector<std::string> sentPaths() {
    std::vector<std::string> paths;
    for (const Json::Value& record : cloud_->log()) paths.push_back(record["path"].asString());
    return paths;
  }
  // Returns 0 when no policy is held, so 0 must not be used as a real id in these tests.
  static uint64_t heldPolicyId() {
    BackupPolicy policy;
    return BackupDataManager::getInstance().getBackupPolicy(policy) == 0 ? policy.policy_id : 0;
  }
};

TEST_F(UpdateTaskTest, PolicyReplyReplacesTheHeldPolicyOrKeepsIt) {
  replyData(kPolicyPath, kOnePolicy);
  AsyncEvent event;
  UpdateTaskHandler().handle(event);
  // The reply offers 41 and 42; the first one is taken.
  EXPECT_EQ(heldPolicyId(), 41u);
  EXPECT_TRUE(BackupDataManager::getInstance().updateTaskEventGuardFinished());

  // No policy in the reply: logged, the held one stays, the guard is still set.
  setGuards(false);
  const korvi::testing::LogCapture log;
  replyData(kPolicyPath, R"({"backup_policys":[]})");
  UpdateTaskHandler().handle(event);
  EXPECT_TRUE(log.contains("no valid policy from server, response: "));
  EXPECT_EQ(heldPolicyId(), 41u);
  EXPECT_TRUE(BackupDataManager::getInstance().updateTaskEventGuardFinished());
}

TEST_F(UpdateTaskTest, UnchangedRunningTasksNeedNoPolicy) {
  // The local list is empty as well, so an empty reply counts as no change.
  replyData(kRunningPath, R"({"running_tasks":[]})");
  AsyncEvent event;
  UpdateRunningTaskHandler().handle(event);
  EXPECT_EQ(sentPaths(), std::vector<std::string>{kRunningPath});
  EXPECT_EQ(cloud_->log()[0]["query"].asString(), "device_id=345");
  EXPECT_TRUE(BackupDataManager::getInstance().updateRunningTaskEventGuardFinished());
  // The policy guard stays down because the policy update never ran.
  EXPECT_FALSE(BackupDataManager::getInstance().updateTaskEventGuardFinished());
}

TEST_F(UpdateTaskTest, AChangedTaskFetchesThePolicyBeforeTheEventsChange) {
  replyData(kRunningPath, kOneRunningTask);
  replyData(kPolicyPath, kOnePolicy);
  AsyncEvent event;
  UpdateRunningTaskHandler().handle(event);
  // The order matters: tasks are pulled first, and the policy is asked for only after they turn
  // out to have changed.
  EXPECT_EQ(sentPaths(), (std::vector<std::string>{kRunningPath, kPolicyPath}));
  // The new task took the policy just fetched.
  const auto idle = BackupRestoreEventList::getInstance().idleEventsForTesting();
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_TRUE(BackupDataManager::getInstance().updateRunningTaskEventGuardFinished());
  // The nested policy update raised its own guard too, so one event finishes both.
  EXPECT_TRUE(BackupDataManager::getInstance().updateTaskEventGuardFinished());
}

TEST_F(UpdateTaskTest, AFailedPolicyRequestLeavesTheEventsAndTheGuard) {
  replyData(kRunningPath, kOneRunningTask);
  // The task list arrives, but the policy request it leads to fails.
  cloud_->script(tolvkit::testing::CloudStandin::replyRule(kPolicyPath, 500, "{}"));
  AsyncEvent event;
  EXPECT_ANY_THROW(UpdateRunningTaskHandler().handle(event));
  // The exception leaves the handler before the event list is touched, so the pulled task is not
  // added.
  EXPECT_TRUE(BackupRestoreEventList::getInstance().idleEventsForTesting().empty());
  // Both guards stay down, since each is raised only after its handler's requests have succeeded.
  EXPECT_FALSE(BackupDataManager::getInstance().updateRunningTaskEventGuardFinished());
  EXPECT_FALSE(BackupDataManager::getInstance().updateTaskEventGuardFinished());
}

}  // namespace
