// What survives an interrupted run: the device spec record sent once, with the images an
// earlier attempt opened renamed, and the resume information loaded, created or dropped.
#include <korvi-daemon/backup_jobs/first_upload_device_spec_job.h>
#include <korvi-daemon/backup_jobs/update_resume_info_job.h>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/utility/json_utils.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/testing/service_run.h>

namespace {

using korvi::backup_testing::kRunningTask;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::ServiceRunTest;
using korvi::backup_testing::smallMac;

// As it reads back from text: numbers of one kind, whatever kind they were built as.
Json::Value reread(const Json::Value& value) { return JsonUtils::FromString(JsonUtils::ToString(value)); }

class ResumeJobsTest : public ServiceRunTest {
 protected:
  // The small Mac as a run of version 6 recorded it under `prefix`: its two images and their bases.
  static SnapshotInfo recorded(const std::string& prefix = "17/345/6/") {
    SnapshotInfo record = smallMac();
    for (const char* name : {"c1_g1.img", "c1_v3.img"}) {
      DeviceSpec::Image image;
      image.image_name = prefix + name;
      record.device_spec.images.push_back(image);
      record.base_images[name].object_id = 11;
    }
    return record;
  }
  // A run whose device spec record is still to be sent.
  void newRun(BackupContext& ctx, const SnapshotInfo& record = recorded()) {
    startRun(ctx, record);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.first_device_spec_uploaded = false;
    event.result_id = 4294967301ULL;  // beyond 32 bits
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
  }
  // A stored resume row of the running task with these open numbers by image key.
  static void storeResume(const std::vector<std::pair<std::string, int>>& opens, bool keep = true) {
    ResumeInfo resume;
    resume.running_task_id = kRunningTask;
    resume.keep_resume = keep;
    resume.total_progress = 36;
    for (const auto& [key, open] : opens) {
      ImageResumeInfo& image = resume.image_info_map[key];
      image.open_number = open;
      for (const char* volume :
           key == "c1_g1" ? std::vector<const char*>{"v1", "v2"} : std::vector<const char*>{"v3"}) {
        image.volume_progress_infos[volume] = 40;
      }
    }
    ASSERT_EQ(SystemDB::addResumeInfo(resume), 0);
  }
  static int upload(BackupContext& ctx) { return FirstUploadDeviceSpecJob().handle(&ctx); }
  static int updateResume(BackupContext& ctx) { return UpdateResumeInfoJob().handle(&ctx); }
  static void setExits(const std::string& count) {
    ASSERT_EQ(Cache::KVService::getInstance().set(Cache::KVService::KEY_ABNORMALLY_EXIT_TIMES, count), 0);
  }
};

TEST_F(ResumeJobsTest, AnUploadedDeviceSpecPassesOnWithoutDatabaseOrService) {
  BackupContext ctx;
  startRun(ctx);
  SystemDB::destroy();
  EXPECT_EQ(upload(ctx), JobResponse::Done);
  EXPECT_TRUE(cloud().requests(kDeviceRecordPath).empty());
  EXPECT_TRUE(storedLogTypes().empty());
  ASSERT_EQ(SystemDB::initialize(dir_.file("system-db.sqlite")), 0);
}

TEST_F(ResumeJobsTest, ANewRunSendsItsDeviceSpecUnchanged) {
  BackupContext ctx;
  newRun(ctx);
  const SnapshotInfo record = ctx.getSnapshotInfo();
  EXPECT_EQ(upload(ctx), JobResponse::Done);
  const std::vector<Json::Value> sent = bodies(kDeviceRecordPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["running_task_id"].asUInt64(), kRunningTask);
  EXPECT_EQ(sent[0]["snapshot_info"], reread(record.toDeviceSpecJson()));
  EXPECT_EQ(storedLogTypesAfter(),
            (std::vector<int>{Korvi::LOG_DEVICE_INFO_UPLOAD_STARTED, Korvi::LOG_DEVICE_INFO_UPLOADED}));
  // The ids in full, also beyond 32 bits.
  for (const LogData& log : storedLogsAfter()) {
    const Json::Value& body = log.event;
    EXPECT_EQ(body["id"].asUInt64(), 5u);
    EXPECT_EQ(body["running_task_id"].asUInt64(), kRunningTask);
    EXPECT_EQ(body["result_id"].asUInt64(), 4294967301ULL);
  }
  EXPECT_TRUE(storedEvent().first_device_spec_uploaded);
  EXPECT_EQ(storedSnapshot(record.id).toContentString(), record.toContentString());
}

// An image the earlier attempt opened three times continues in its fourth object, "_{3}".
TEST_F(ResumeJobsTest, AResumedRunRenamesTheImagesItOpenedBeforeTheUpload) {
  BackupContext ctx;
  newRun(ctx);
  storeResume({{"c1_g1", 3}, {"c1_v3", 0}});
  RunLog log;
  EXPECT_EQ(upload(ctx), JobResponse::Done);
  EXPECT_TRUE(log.contains("Change image name from '17/345/6/c1_g1.img' to '17/345/6/c1_g1_{3}.img'")) << log.text();
  EXPECT_TRUE(log.contains("Use original image name is ok")) << log.text();

  const std::vector<Json::Value> sent = bodies(kDeviceRecordPath);
  ASSERT_EQ(sent.size(), 1u);
  const SnapshotInfo stored = storedSnapshot(ctx.getEventInfo().snapshot_id);
  EXPECT_EQ(sent[0]["snapshot_info"], reread(stored.toDeviceSpecJson()));
  ASSERT_EQ(stored.device_spec.images.size(), 2u);
  EXPECT_EQ(stored.device_spec.images[0].image_name, "17/345/6/c1_g1_{3}.img");
  EXPECT_EQ(stored.device_spec.images[1].image_name, "17/345/6/c1_v3.img");
  const APFSContainer& container = stored.device_spec.disk_layout.apfs_containers[0];
  EXPECT_EQ(container.apfs_volume_groups[0].image_name, "c1_g1_{3}.img");
  EXPECT_EQ(container.apfs_volumes[0].image_name, "c1_v3.img");
  EXPECT_EQ(stored.base_images.count("c1_g1_{3}.img"), 1u);
  EXPECT_EQ(storedLogTypesAfter(),
            (std::vector<int>{Korvi::LOG_DEVICE_INFO_UPLOAD_STARTED, Korvi::LOG_DEVICE_INFO_UPLOADED}));
}

// A rename that cannot be made ends the step before anything is sent, the record as stored.
TEST_F(ResumeJobsTest, ARenameThatCannotBeMadeSendsNothing) {
  struct Case {
    const char* what;
    SnapshotInfo record;
    bool connected;
  };
  SnapshotInfo noBase = recorded();
  noBase.base_images.clear();
  const Case cases[] = {
      {"the image has no base entry", noBase, true},
      {"no connection gives no image prefix", recorded("/"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupContext ctx;
    newRun(ctx, c.record);
    storeResume({{"c1_g1", 3}});
    if (!c.connected) ConnectionManager::getInstance()->clearConnectionInfo();
    EXPECT_EQ(upload(ctx), JobResponse::Error);
    EXPECT_TRUE(cloud().requests(kDeviceRecordPath).empty());
    EXPECT_TRUE(storedLogTypes().empty());
    const BackupRestoreEvent event = ctx.getEventInfo();
    EXPECT_FALSE(storedEvent().first_device_spec_uploaded);
    EXPECT_EQ(storedSnapshot(event.snapshot_id).toContentString(), c.record.toContentString());
    SystemDB::removeResumeInfo(kRunningTask);
    SystemDB::removeBackupRestoreEvent(event);
  }
}

TEST_F(ResumeJobsTest, ARunWithoutResumeInformationCreatesIt) {
  BackupContext ctx;
  startRun(ctx);
  setExits("");
  EXPECT_EQ(updateResume(ctx), JobResponse::Done);
  const ResumeInfo stored = storedResume();
  EXPECT_TRUE(stored.keep_resume);
  EXPECT_EQ(stored.image_info_map.size(), 2u);
  EXPECT_EQ(stored.image_info_map.count("c1_g1"), 1u);
  EXPECT_TRUE(cloud().requests(kProgressPath).empty());
}

TEST_F(ResumeJobsTest, AResumeNotToBeKeptIsDroppedAndTheRunCancelled) {
  struct Case {
    const char* exits;
    bool keep;
    int32_t abortReason;
    const char* recorded;  // the class of the recorded error; "" for none
  };
  const Case cases[] = {
      {"abc", true, 0, "Korvi::Agent::ServiceAbnormallyExit"},
      {"", false, 0, ""},
      {"1", false, 1, "Korvi::Agent::ServiceRestart"},
      {"2", true, 1, "Korvi::Agent::ServiceAbnormallyExit"},
      {"99999999999", true, 0, "Korvi::Agent::ServiceAbnormallyExit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("exits '") + c.exits + "', keep " + (c.keep ? "true" : "false"));
    BackupContext ctx;
    startRun(ctx);
    BackupRestoreEvent event = ctx.getEventInfo();
    event.abort_reason = c.abortReason;
    ASSERT_EQ(ctx.setEventInfo(event, true), 0);
    storeResume({{"c1_g1", 1}}, c.keep);
    setExits(c.exits);
    const uint64_t logMark = lastLogId();
    RunLog log;

    EXPECT_EQ(updateResume(ctx), JobResponse::Cancel);
    bool held = true;
    ASSERT_EQ(SystemDB::hasResumeInfo(held, kRunningTask), 0);
    EXPECT_FALSE(held);
    EXPECT_EQ(storedLogTypesAfter(logMark), std::vector<int>{Korvi::LOG_BACKUP_CANCELLED_RESTART});
    EXPECT_EQ(ctx.getBackupError().exception, c.recorded);
    const bool unreadable = std::string(c.exits) == "abc" || std::string(c.exits) == "99999999999";
    EXPECT_EQ(log.contains(std::string("fail to convert '") + c.exits + "' to int, treat as 2"), unreadable)
        << log.text();
    EXPECT_TRUE(cloud().requests(kProgressPath).empty());
    SystemDB::removeBackupRestoreEvent(event);
  }
}

// Right after an abnormal exit the resumed run reports its progress and waits once; the next
// attempt goes on.
TEST_F(ResumeJobsTest, AResumeAfterAnAbnormalExitReportsProgressAndWaitsOnce) {
  BackupContext ctx;
  startRun(ctx);
  storeResume({{"c1_g1", 1}, {"c1_v3", 2}});
  setExits("1");
  state().clearTransferProgress();
  state().setServiceAbnormallyExit(true);

  EXPECT_EQ(updateResume(ctx), JobResponse::WaitResume);
  EXPECT_FALSE(state().isServiceAbnormallyExit());
  const std::vector<Json::Value> sent = bodies(kProgressPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], reread(ctx.getProgressJson()));
  EXPECT_GT(sent[0]["total_progress"].asDouble(), 0.0);
  double progress = 0;
  state().getTransferInfo(progress);
  EXPECT_EQ(progress, sent[0]["total_progress"].asDouble());

  BackupContext next;
  ASSERT_EQ(next.setEventInfo(ctx.getEventInfo(), false), 0);
  ASSERT_EQ(next.setSnapshotInfo(ctx.getSnapshotInfo(), false), 0);
  EXPECT_EQ(updateResume(next), JobResponse::Done);
  EXPECT_EQ(bodies(kProgressPath).size(), 2u);
  EXPECT_EQ(storedResume().image_info_map.at("c1_v3").open_number, 2);
}

TEST_F(ResumeJobsTest, AFailingProgressReportOnlyAddsAnErrorLine) {
  BackupContext ctx;
  startRun(ctx);
  storeResume({{"c1_g1", 1}});
  setExits("0");
  cloud().script(tolvkit::testing::CloudStandin::replyRule(kProgressPath, 500));
  RunLog log;
  EXPECT_EQ(updateResume(ctx), JobResponse::Done);
  EXPECT_EQ(cloud().requests(kProgressPath).size(), 1u);
  EXPECT_TRUE(log.contains("exception: Internal server error")) << log.text();
  EXPECT_TRUE(storedLogTypes().empty());
  EXPECT_TRUE(storedResume().keep_resume);
}

}  // namespace
