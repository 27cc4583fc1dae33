// The chain's first six steps of this folder run as a backup run takes them, attempt after
// attempt, against the cloud stand-in and the stand-in Mac: registration, base objects, new
// snapshots, row rotation, device record upload and resume information; then a resumed attempt after
// an abnormal daemon exit.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup_jobs/backup_start_job.h>
#include <korvi-daemon/backup_jobs/first_upload_device_spec_job.h>
#include <korvi-daemon/backup_jobs/get_base_object_job.h>
#include <korvi-daemon/backup_jobs/prepare_snapshot_job.h>
#include <korvi-daemon/backup_jobs/rotate_snapshot_db_job.h>
#include <korvi-daemon/backup_jobs/update_resume_info_job.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/testing/backup_world.h>
#include <korvi-daemon/testing/service_run.h>

namespace {

using korvi::backup_testing::BackupWorld;
using korvi::backup_testing::ServiceRunTest;
using korvi::backup_testing::smallMac;

class FirstJobsChainTest : public ServiceRunTest {
 protected:
  // One attempt: a fresh chain over the attempt's context.
  static int attempt(BackupContext& ctx) {
    std::unique_ptr<Job> head(new BackupStartJob(new GetBaseObjectJob(
        new PrepareSnapshotJob(new RotateSnapshotDBJob(new FirstUploadDeviceSpecJob(new UpdateResumeInfoJob()))))));
    return head->handle(&ctx);
  }
  static int64_t addRow(int64_t version) {
    SnapshotInfo row = smallMac();
    row.version_id = version;
    int64_t id = 0;
    EXPECT_EQ(SystemDB::addSnapshot(row, id), 0);
    return id;
  }
  static std::set<int64_t> rowIds() {
    std::vector<SnapshotInfo> rows;
    EXPECT_EQ(SystemDB::getSnapshotList("main-7", rows), 0);
    std::set<int64_t> ids;
    for (const SnapshotInfo& row : rows) ids.insert(row.id);
    return ids;
  }

  BackupWorld world_;
  BackupContext ctx_;
};

TEST_F(FirstJobsChainTest, ANewRunAndItsResumeAfterAnAbnormalExit) {
  BackupRestoreEvent event;
  event.id = 5;
  event.event_type = EVENT_TYPE_BACKUP;
  event.main_account_id = "main-7";
  event.trigger_type = 2;
  event.policy.source_type = 1;
  ASSERT_EQ(ctx_.setEventInfo(event, true), 0);
  const int64_t base = addRow(30);
  const int64_t stale = addRow(29);
  ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, "0"), 0);
  replyData(kStartPath, R"({"running_task_id":901,"version_id":31,"result_id":44})");
  replyData(kBasePath, R"({"snapshot_reference":true,"base_objects":{"x":{"target_version_id":30}}})");

  EXPECT_EQ(attempt(ctx_), JobResponse::Retry);
  event = ctx_.getEventInfo();
  event.running_task_status = RUNNING_TASK_RUNNING;  // the service's update
  ASSERT_EQ(ctx_.setEventInfo(event, true), 0);

  EXPECT_EQ(attempt(ctx_), JobResponse::Done);
  const int64_t taken = ctx_.getEventInfo().snapshot_id;
  EXPECT_EQ(rowIds(), (std::set<int64_t>{base, taken}));
  EXPECT_NE(taken, stale);
  EXPECT_TRUE(storedEvent().first_device_spec_uploaded);
  ASSERT_EQ(bodies(kDeviceRecordPath).size(), 1u);
  EXPECT_EQ(bodies(kDeviceRecordPath)[0]["running_task_id"].asUInt64(), 901u);
  ResumeInfo resume;
  ASSERT_EQ(SystemDB::getResumeInfo(901, resume), 0);
  EXPECT_FALSE(resume.image_info_map.empty());
  const std::vector<int> expectedLogs = {Korvi::LOG_BACKUP_TASK_STARTED, Korvi::LOG_RETRIEVING_DEVICE_INFO};
  std::vector<int> logs = storedLogTypesAfter();
  ASSERT_GE(logs.size(), 4u);
  EXPECT_EQ(std::vector<int>(logs.begin(), logs.begin() + 2), expectedLogs);
  EXPECT_EQ(std::vector<int>(logs.end() - 2, logs.end()),
            (std::vector<int>{Korvi::LOG_DEVICE_INFO_UPLOAD_STARTED, Korvi::LOG_DEVICE_INFO_UPLOADED}));

  // The daemon ended abnormally: the next attempt re-maps the version's snapshots, sends nothing
  // again, reports the stored progress and waits once.
  state().setServiceAbnormallyExit(true);
  ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, "1"), 0);
  BackupContext resumed;
  ASSERT_EQ(resumed.setEventInfo(ctx_.getEventInfo(), false), 0);
  const uint64_t logMark = lastLogId();
  EXPECT_EQ(attempt(resumed), JobResponse::WaitResume);
  EXPECT_EQ(resumed.getEventInfo().snapshot_id, taken);
  EXPECT_EQ(resumed.getSnapshotInfo().id, taken);
  EXPECT_EQ(rowIds(), (std::set<int64_t>{base, taken}));
  EXPECT_EQ(cloud().requests(kStartPath).size(), 1u);
  EXPECT_EQ(cloud().requests(kBasePath).size(), 1u);
  EXPECT_EQ(cloud().requests(kDeviceRecordPath).size(), 1u);
  EXPECT_EQ(cloud().requests(kProgressPath).size(), 1u);
  EXPECT_TRUE(storedLogTypesAfter(logMark).empty());
}

}  // namespace
