#include <korvi-daemon/image_backup/backup_cmd_runner.h>

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/log/log_db.h>

#include <korvi-daemon/testing/backup_cmd_runner_peer.h>
#include <korvi-daemon/testing/backup_run.h>
#include <korvi-daemon/testing/json_text.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::smallMac;
using korvi::testing::jsonOf;

class BackupCmdRunnerTest : public BackupRunTest {
 protected:
  void SetUp() override {
    BackupRunTest::SetUp();
    NotificationHelper::getInstance().init(nullptr);
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, "/Volumes/cache"), 0);
  }
  void TearDown() override {
    driver().close();
    NotificationHelper::getInstance().init(nullptr);
    BackupRunTest::TearDown();
  }
  static BackupCmdRunner& driver() { return BackupCmdRunner::getInstance(); }

  static std::vector<int> pendingNotifications() {
    std::vector<int> types;
    for (const Notification& n : NotificationHelper::getInstance().pendingForTesting()) types.push_back(n.type);
    return types;
  }
  // The stored activity logs, oldest first: type and parameters.
  static std::vector<std::pair<int, Json::Value>> activityLogs() {
    std::list<LogData> logs;
    EXPECT_EQ(LogDB::dumpLogs(logs, 0), 0);
    std::vector<std::pair<int, Json::Value>> out;
    for (const LogData& log : logs) out.emplace_back(log.type, log.event);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
};

TEST_F(BackupCmdRunnerTest, AFreshDriverHoldsNoRun) {
  EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::None);
  EXPECT_FALSE(driver().isAbort());
  EXPECT_EQ(BackupCmdRunnerPeer::lastAsrResult(driver()).code, ASRResultCode::Success);
  EXPECT_FALSE(BackupCmdRunnerPeer::hasAsrRunner(driver(), "c1_g1"));
}

// A copier for each image the resume record names and that is not complete; none once the run is closed.
TEST_F(BackupCmdRunnerTest, InitGivesACopierToEachImageStillToCopy) {
  BackupContext ctx;
  startRun(ctx);
  ASSERT_TRUE(ctx.initResumeInfo());
  ASSERT_TRUE(ctx.setComplete("c1_v3"));
  ASSERT_EQ(driver().init(&ctx), 0);
  EXPECT_TRUE(BackupCmdRunnerPeer::hasAsrRunner(driver(), "c1_g1"));
  EXPECT_FALSE(BackupCmdRunnerPeer::hasAsrRunner(driver(), "c1_v3"));  // complete
  EXPECT_FALSE(BackupCmdRunnerPeer::hasAsrRunner(driver(), "c1_v4"));  // excluded: not in the resume record
  driver().close();
  EXPECT_FALSE(BackupCmdRunnerPeer::hasAsrRunner(driver(), "c1_g1"));
}

TEST_F(BackupCmdRunnerTest, InitWithoutTheCacheVolumesMountPathFails) {
  RunLog log;
  Cache::KVService::getInstance().initialize(new Cache::MemoryStore);
  BackupContext ctx;
  startRun(ctx);
  EXPECT_EQ(driver().init(&ctx), -1);
  EXPECT_TRUE(log.contains("cache volume id cannot be get from db"));
}

// A failed copy by its code: the run's recorded error, one activity log with the volume's name and, for missing
// Full Disk Access, the user's notification; a canceled copy is only remembered.
TEST_F(BackupCmdRunnerTest, AFailedCopyIsRecordedByItsCode) {
  struct Case {
    ASRResultCode code;
    const char* exception;
    const char* message;
    int logType;  // 0: none
    const char* params;
    std::vector<int> notifications;
  };
  const std::vector<Case> cases = {
      {ASRResultCode::NeedFullDiskAccess,
       "Korvi::Agent::NoFullDiskAccess",
       "volume need fda",
       7100,
       R"({"volume_name": "Macintosh HD, Data"})",
       {11}},
      {ASRResultCode::InodeError,
       "Korvi::Agent::VolumeOrFileCorrupt",
       "inode failed",
       7103,
       R"({"volume_name": "Macintosh HD, Data", "inode_number": "4711"})",
       {}},
      {ASRResultCode::FsckError,
       "Korvi::Agent::VolumeOrFileCorrupt",
       "fsck failed",
       7102,
       R"({"volume_name": "Macintosh HD, Data"})",
       {}},
      {ASRResultCode::Failed, "", "", 7090, R"({"volume_name": "Macintosh HD, Data", "error_code": -1})", {}},
      {ASRResultCode::AsrError49157, "", "", 7090, R"({"volume_name": "Macintosh HD, Data", "error_code": -4})", {}},
      {ASRResultCode::Canceled, "", "", 0, "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ASSERT_EQ(LogDB::clearLogs(), 0);
    NotificationHelper::getInstance().init(nullptr);
    BackupContext ctx;
    startRun(ctx);
    ASSERT_EQ(driver().init(&ctx), 0);
    ASRResult result(c.code);
    if (c.code == ASRResultCode::InodeError) result.details["inode_number"] = "4711";
    driver().handleASRError(result, "Macintosh HD, Data");

    EXPECT_EQ(BackupCmdRunnerPeer::lastAsrResult(driver()).code, c.code);
    EXPECT_EQ(ctx.getBackupError().exception, c.exception);
    EXPECT_EQ(ctx.getBackupError().message, c.message);
    const auto logs = activityLogs();
    if (c.logType == 0) {
      EXPECT_TRUE(logs.empty());
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].first, c.logType);
      EXPECT_EQ(logs[0].second, jsonOf(c.params));
    }
    EXPECT_EQ(pendingNotifications(), c.notifications);
    // Not a result of the image's run: that is the copy's to set.
    EXPECT_EQ(driver().getBackupCmdResult(), PipelineResult::None);
  }
}

}  // namespace
