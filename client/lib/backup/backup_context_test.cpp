#include <gtest/gtest.h>

#include <string>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/system_db/system_db.h>

#include <korvi-daemon/testing/backup_run.h>

namespace {

using korvi::backup_testing::BackupRunTest;
using korvi::backup_testing::kRunningTask;
using korvi::backup_testing::RunLog;
using korvi::backup_testing::smallMac;

constexpr const char* kUpdateSnapshot = "com.apple.os.update-0FE1DC";

class BackupContextTest : public BackupRunTest {};

TEST_F(BackupContextTest, AFreshContextHoldsNothing) {
  BackupContext ctx;
  EXPECT_EQ(ctx.getStatus(), "");
  const BackupContext::BackupError error = ctx.getBackupError();
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.message, "");
  EXPECT_EQ(error.exception, "");
  const Json::Value progress = ctx.getProgressJson();
  EXPECT_TRUE(progress["individual_progress"].isArray());
  EXPECT_EQ(progress["individual_progress"].size(), 0u);
  EXPECT_EQ(progress["total_progress"].asDouble(), 0.0);
  EXPECT_TRUE(progress["delta_size"].isInt());
  EXPECT_EQ(progress["delta_size"].asInt(), 0);
  EXPECT_EQ(progress["platform"].asString(), "macOS");
  EXPECT_EQ(progress.size(), 4u);
}

TEST_F(BackupContextTest, AnUnknownImageCountsAsGivenUp) {
  RunLog log;
  BackupContext ctx;
  EXPECT_TRUE(ctx.isComplete("nope"));
  EXPECT_TRUE(ctx.reachRetryLimit("nope"));
  EXPECT_FALSE(ctx.isRetryWithCBT("nope"));
  EXPECT_FALSE(ctx.setComplete("nope"));
  EXPECT_EQ(log.count("fail to find 'nope', key in image_info_map '{ }'"), 4u);

  startRun(ctx);
  ASSERT_TRUE(ctx.initResumeInfo());
  EXPECT_TRUE(ctx.isComplete("nope"));
  EXPECT_TRUE(log.contains("fail to find 'nope', key in image_info_map 'c1_g1, c1_v3'"));
  EXPECT_FALSE(ctx.increaseOpenNumber("nope"));
  EXPECT_TRUE(log.contains("fail to open image 'nope', uuid in image_info_map c1_g1, c1_v3"));
  EXPECT_FALSE(ctx.updateCheckpointInfo("1/45/6/zz_yy_{2}.img", 9));
  EXPECT_TRUE(log.contains("fail to checkpoint image '1/45/6/zz_yy_{2}.img', uuid in image_info_map c1_g1, c1_v3"));
}

TEST_F(BackupContextTest, RetriesUseTrackingThreeTimesAndStopAtSix) {
  BackupContext ctx;
  startRun(ctx);
  ASSERT_TRUE(ctx.initResumeInfo());
  for (int count = 0; count <= 7; ++count) {
    EXPECT_EQ(ctx.isRetryWithCBT("c1_g1"), count <= 2) << count;
    EXPECT_EQ(ctx.reachRetryLimit("c1_g1"), count >= 6) << count;
    EXPECT_EQ(storedResume().image_info_map["c1_g1"].retry_count, count);
    ctx.increaseRetryCount("c1_g1");
  }
  EXPECT_EQ(ctx.getResumeInfo().image_info_map["c1_v3"].retry_count, 0);
}

TEST_F(BackupContextTest, ANewRunTracksEachBackedUpImage) {
  BackupContext ctx;
  startRun(ctx);
  ASSERT_TRUE(ctx.initResumeInfo());
  const ResumeInfo stored = storedResume();
  EXPECT_EQ(stored.running_task_id, kRunningTask);
  ASSERT_EQ(stored.image_info_map.size(), 2u) << "v4 is not backed up";
  const ImageResumeInfo& group = stored.image_info_map.at("c1_g1");
  EXPECT_EQ(group.open_number, -1);
  EXPECT_EQ(group.checkpoint_number, -1);
  EXPECT_EQ(group.offset, 0u);
  EXPECT_EQ(group.volume_progress_infos.size(), 2u);
  EXPECT_EQ(stored.image_info_map.at("c1_v3").volume_progress_infos.at("v3"), 0.0);

  ASSERT_TRUE(ctx.increaseOpenNumber("c1_v3"));
  ASSERT_TRUE(ctx.increaseOpenNumber("c1_v3"));
  ASSERT_TRUE(ctx.updateCheckpointInfo("123/45/6/c1_v3_{1}.img", 4096));
  const ImageResumeInfo volume = storedResume().image_info_map.at("c1_v3");
  EXPECT_EQ(volume.open_number, 1);
  EXPECT_EQ(volume.checkpoint_number, 1);
  EXPECT_EQ(volume.offset, 4096u);
  EXPECT_FALSE(ctx.isComplete("c1_v3"));
}

TEST_F(BackupContextTest, TotalWeighsVolumesNinetyAndFinishedImagesTen) {
  ResumeInfo resume;
  EXPECT_EQ(BackupContext::calculateTotalProgress(resume), 100.0);
  resume.image_info_map["a"].volume_progress_infos["va"] = 50.0;
  resume.image_info_map["b"].volume_progress_infos["vb"] = 100.0;
  resume.image_info_map["b"].offset = ImageResumeInfo::kCompleteOffset;
  EXPECT_DOUBLE_EQ(BackupContext::calculateTotalProgress(resume), 72.5);
  resume.image_info_map["b"].volume_progress_infos["untracked"] = -1.0;
  EXPECT_DOUBLE_EQ(BackupContext::calculateTotalProgress(resume), 72.5);
  resume.image_info_map["a"].volume_progress_infos["va"] = -1.0;
  resume.image_info_map["b"].volume_progress_infos["vb"] = -1.0;
  EXPECT_DOUBLE_EQ(BackupContext::calculateTotalProgress(resume), 95.0);
}

TEST_F(BackupContextTest, ASystemUpdateSnapshotLeavesItsSystemVolumeUntracked) {
  const std::pair<std::string, double> cases[] = {
      {kUpdateSnapshot, -1.0},
      {std::string("x") + kUpdateSnapshot, 0.0},
      {"korvi-snap-1", 0.0},
  };
  for (const auto& [snapshotName, systemProgress] : cases) {
    SystemDB::removeResumeInfo(kRunningTask);
    BackupContext ctx;
    startRun(ctx, smallMac(snapshotName));
    ASSERT_TRUE(ctx.initResumeInfo());
    const ImageResumeInfo group = storedResume().image_info_map.at("c1_g1");
    EXPECT_EQ(group.volume_progress_infos.at("v1"), systemProgress) << snapshotName;
    EXPECT_EQ(group.volume_progress_infos.at("v2"), 0.0) << snapshotName;
    const Json::Value individual = ctx.getProgressJson()["individual_progress"];
    EXPECT_EQ(individual.size(), systemProgress < 0 ? 2u : 3u) << snapshotName;
    EXPECT_EQ(individual[0]["identifier"].asString(), systemProgress < 0 ? "disk3s5" : "disk3s1") << snapshotName;

    ASSERT_TRUE(ctx.setComplete("c1_g1"));
    const ImageResumeInfo complete = storedResume().image_info_map.at("c1_g1");
    EXPECT_EQ(complete.offset, ImageResumeInfo::kCompleteOffset);
    EXPECT_EQ(complete.volume_progress_infos.at("v1"), systemProgress < 0 ? -1.0 : 100.0) << snapshotName;
    EXPECT_EQ(complete.volume_progress_infos.at("v2"), 100.0) << snapshotName;
    EXPECT_TRUE(ctx.isComplete("c1_g1"));
  }
}

TEST_F(BackupContextTest, ProgressOnlyRisesAndIsSavedWhenItDoes) {
  BackupContext ctx;
  startRun(ctx, smallMac(kUpdateSnapshot));
  ASSERT_TRUE(ctx.initResumeInfo());
  ASSERT_TRUE(ctx.updateVolumeProgress({{"c1_g1", "v2", 40.0}, {"c1_v3", "v3", 10.0}}));
  ResumeInfo stored = storedResume();
  EXPECT_EQ(stored.image_info_map.at("c1_g1").volume_progress_infos.at("v2"), 40.0);
  EXPECT_DOUBLE_EQ(stored.total_progress, 90 * 25.0 / 100);

  // A row changed behind the context's back shows whether the next call writes.
  ResumeInfo marked = stored;
  marked.image_info_map.at("c1_v3").volume_progress_infos.at("v3") = 3.0;
  ASSERT_EQ(SystemDB::updateResumeImageInfoMap(marked), 0);
  ASSERT_EQ(SystemDB::updateTotalProgress(kRunningTask, 1.5), 0);
  ASSERT_TRUE(ctx.updateVolumeProgress({{"c1_g1", "v2", 39.0}, {"c1_v3", "v3", 10.0}}));
  stored = storedResume();
  EXPECT_EQ(stored.image_info_map.at("c1_v3").volume_progress_infos.at("v3"), 3.0) << "nothing rose: no write";
  EXPECT_EQ(stored.total_progress, 1.5);
  EXPECT_EQ(ctx.getResumeInfo().image_info_map.at("c1_g1").volume_progress_infos.at("v2"), 40.0);

  ASSERT_TRUE(ctx.updateVolumeProgress({{"c1_v3", "v3", 80.0}}));
  stored = storedResume();
  EXPECT_EQ(stored.image_info_map.at("c1_v3").volume_progress_infos.at("v3"), 80.0);
  EXPECT_DOUBLE_EQ(stored.total_progress, 90 * 60.0 / 100);
  EXPECT_DOUBLE_EQ(ctx.getProgressJson()["total_progress"].asDouble(), 54.0);

  ASSERT_TRUE(ctx.setComplete("c1_v3"));
  ASSERT_TRUE(ctx.updateVolumeProgress({{"c1_g1", "v2", 41.0}}));
  const double total = 90 * (41.0 + 100.0) / 2 / 100 + 10 * 0.5;
  EXPECT_NEAR(storedResume().total_progress, total, 1e-6);
  // An untracked volume that reports progress starts to count and lowers the average: its
  // progress is saved, the total never goes down.
  ASSERT_TRUE(ctx.updateVolumeProgress({{"c1_g1", "v1", 0.5}}));
  stored = storedResume();
  EXPECT_EQ(stored.image_info_map.at("c1_g1").volume_progress_infos.at("v1"), 0.5);
  EXPECT_NEAR(stored.total_progress, total, 1e-6);
  EXPECT_DOUBLE_EQ(ctx.getProgressJson()["total_progress"].asDouble(), total);
}

TEST_F(BackupContextTest, ProgressOfAnImageOrVolumeTheRecordLacksIsSkipped) {
  RunLog log;
  BackupContext ctx;
  startRun(ctx);
  ASSERT_TRUE(ctx.initResumeInfo());
  // A record resumed from before v9 joined the group: the layout names a member the map lacks.
  SnapshotInfo grown = ctx.getSnapshotInfo();
  grown.device_spec.disk_layout.apfs_containers[0].apfs_volume_groups[0].apfs_volumes.push_back(
      korvi::backup_testing::layoutVolume("v9", "disk3s9", 64, "c1_g1.img", APFSVolumeTYPE::Backup));
  ASSERT_EQ(ctx.setSnapshotInfo(grown, true), 0);

  ASSERT_TRUE(ctx.updateVolumeProgress({{"c1_g1", "v9", 70.0}, {"gone", "v3", 70.0}, {"c1_v3", "v3", 20.0}}));
  EXPECT_EQ(log.count("[WARNIN]"), 2u) << log.text();
  const ResumeInfo stored = storedResume();
  EXPECT_EQ(stored.image_info_map.at("c1_v3").volume_progress_infos.at("v3"), 20.0);
  EXPECT_EQ(stored.image_info_map.at("c1_g1").volume_progress_infos.count("v9"), 0u);
  EXPECT_EQ(stored.image_info_map.count("gone"), 0u);
  EXPECT_DOUBLE_EQ(stored.total_progress, 90 * (20.0 / 3) / 100);

  const Json::Value individual = ctx.getProgressJson()["individual_progress"];
  ASSERT_EQ(individual.size(), 3u);
  EXPECT_EQ(individual[0]["identifier"].asString(), "disk3s1");
  EXPECT_EQ(individual[1]["identifier"].asString(), "disk3s5");
  EXPECT_EQ(individual[2]["identifier"].asString(), "disk3s3");
  EXPECT_EQ(individual[2]["alias_name"].asString(), "name-v3");
  EXPECT_EQ(individual[2]["mount_path"].asString(), "/Volumes/v3");
  EXPECT_EQ(individual[2]["progress"].asDouble(), 20.0);
  EXPECT_EQ(log.count("[WARNIN]"), 3u);
  EXPECT_EQ(log.count("[ERROR]"), 0u);
}

TEST_F(BackupContextTest, ARepeatedImageNameIsRefusedAndTheTokenStaysMasked) {
  RunLog log;
  SnapshotInfo twice = smallMac();
  APFSContainer copy = twice.device_spec.disk_layout.apfs_containers[0];
  copy.uuid = "c2";
  copy.apfs_volume_groups.clear();
  twice.device_spec.disk_layout.apfs_containers.push_back(copy);  // c1_v3.img again
  BackupContext ctx;
  startRun(ctx, twice);
  EXPECT_FALSE(ctx.initResumeInfo());
  EXPECT_TRUE(log.contains("Repeat image name: c1_v3.img, it's not allowed"));
  EXPECT_TRUE(log.contains("Event info: {"));
  const std::string token = ctx.getEventInfo().dedup_stream_token;
  EXPECT_FALSE(log.contains(token)) << log.text();
  EXPECT_EQ(storedEvent().dedup_stream_token, token);
  bool exists = true;
  ASSERT_EQ(SystemDB::hasResumeInfo(exists, kRunningTask), 0);
  EXPECT_FALSE(exists);

  BackupContext empty;
  SnapshotInfo none = smallMac();
  none.device_spec.disk_layout.apfs_containers.clear();
  startRun(empty, none);
  EXPECT_FALSE(empty.initResumeInfo());
  EXPECT_TRUE(log.contains("No image need to backup, something strange"));
}

TEST_F(BackupContextTest, AResumedRunKeepsItsCountersAndSavesOnlyNewImages) {
  {
    BackupContext first;
    SnapshotInfo groupOnly = smallMac();
    groupOnly.device_spec.disk_layout.apfs_containers[0].apfs_volumes.clear();
    startRun(first, groupOnly);
    ASSERT_TRUE(first.initResumeInfo());
    first.increaseRetryCount("c1_g1");
    ASSERT_TRUE(first.increaseOpenNumber("c1_g1"));
    ASSERT_TRUE(first.updateVolumeProgress({{"c1_g1", "v1", 30.0}}));
  }
  BackupContext again;
  startRun(again);
  ASSERT_TRUE(again.getResumeInfoFromDB(kRunningTask));
  ASSERT_TRUE(again.initFromExistingResumeInfo());
  ResumeInfo stored = storedResume();
  ASSERT_EQ(stored.image_info_map.size(), 2u);
  EXPECT_EQ(stored.image_info_map.at("c1_g1").retry_count, 1);
  EXPECT_EQ(stored.image_info_map.at("c1_g1").open_number, 0);
  EXPECT_EQ(stored.image_info_map.at("c1_g1").volume_progress_infos.at("v1"), 30.0);
  EXPECT_EQ(stored.image_info_map.at("c1_v3").open_number, -1);

  // Nothing new: no write (a row marked after the load stays as marked).
  BackupContext third;
  startRun(third);
  ASSERT_TRUE(third.getResumeInfoFromDB(kRunningTask));
  ResumeInfo marked = stored;
  marked.image_info_map.at("c1_g1").retry_count = 4;
  ASSERT_EQ(SystemDB::updateResumeImageInfoMap(marked), 0);
  ASSERT_TRUE(third.initFromExistingResumeInfo());
  EXPECT_EQ(storedResume().image_info_map.at("c1_g1").retry_count, 4);
  EXPECT_EQ(third.getResumeInfo().image_info_map.at("c1_g1").retry_count, 1);

  RunLog log;
  BackupContext missing;
  EXPECT_FALSE(missing.getResumeInfoFromDB(12345));
  EXPECT_TRUE(log.contains("fail to get resume info with running task id 12345"));
}

TEST_F(BackupContextTest, ATargetPartitionIsSavedOrItsIdentifierNamed) {
  RunLog log;
  BackupContext ctx;
  startRun(ctx);
  ASSERT_TRUE(ctx.setTargetPartitionNumber("disk3s5", 4));
  ASSERT_TRUE(ctx.setTargetPartitionNumber("disk3s3", 2));
  const SnapshotInfo stored = storedSnapshot(ctx.getSnapshotInfo().id);
  const APFSContainer& container = stored.device_spec.disk_layout.apfs_containers.at(0);
  EXPECT_EQ(container.apfs_volume_groups.at(0).apfs_volumes.at(1).target_partition_number, 4);
  EXPECT_EQ(container.apfs_volume_groups.at(0).apfs_volumes.at(0).target_partition_number, -1);
  EXPECT_EQ(container.apfs_volumes.at(0).target_partition_number, 2);

  EXPECT_FALSE(ctx.setTargetPartitionNumber("disk9s9", 1));
  EXPECT_TRUE(log.contains("identifier 'disk9s9' not found in snapshot info"));
}

TEST_F(BackupContextTest, ARenamedImageIsSavedWithTheRecord) {
  BackupContext ctx;
  SnapshotInfo named = smallMac();
  named.base_images["c1_v3.img"] = BaseImage();
  named.device_spec.images.emplace_back(10, 5, true, 0, 10, "123/45/6/c1_v3.img");
  startRun(ctx, named);
  ASSERT_TRUE(ctx.updateDeviceSpec("123/45/6/c1_v3.img", "123/45/6/c1_v3_{1}.img"));
  const SnapshotInfo stored = storedSnapshot(ctx.getSnapshotInfo().id);
  EXPECT_EQ(stored.base_images.count("c1_v3_{1}.img"), 1u);
  EXPECT_EQ(stored.device_spec.images.at(0).image_name, "123/45/6/c1_v3_{1}.img");
  EXPECT_EQ(stored.device_spec.disk_layout.apfs_containers.at(0).apfs_volumes.at(0).image_name, "c1_v3_{1}.img");
  // The group has no base image: the rename fails and the row keeps the last saved record.
  EXPECT_FALSE(ctx.updateDeviceSpec("123/45/6/c1_g1.img", "123/45/6/c1_g1_{1}.img"));
  EXPECT_EQ(storedSnapshot(ctx.getSnapshotInfo().id).base_images.count("c1_v3_{1}.img"), 1u);
}

TEST_F(BackupContextTest, TheFirstErrorTheUserMustSeeSticks) {
  RunLog log;
  BackupContext ctx;
  ctx.setBackupError({5, "no snapshot", "Korvi::Agent::SnapshotFailed"});
  ctx.setBackupError({28, "disk full", "tolvkit::exception::NoSpace"});
  EXPECT_EQ(ctx.getBackupError().exception, "Korvi::Agent::SnapshotFailed");
  EXPECT_EQ(ctx.getBackupError().code, 5);
  EXPECT_TRUE(
      log.contains("already get known 'Korvi::Agent::SnapshotFailed', only insert activity log with "
                   "'tolvkit::exception::NoSpace'"));

  BackupContext plain;
  plain.setBackupError({5, "io", "tolvkit::exception::IOError"});
  plain.setBackupError({7, "net", "tolvkit::exception::NetworkError"});
  EXPECT_EQ(plain.getBackupError().exception, "tolvkit::exception::NetworkError");
  EXPECT_EQ(plain.getBackupError().message, "net");
  plain.setBackupError({28, "disk full", "tolvkit::exception::NoSpace"});
  plain.setBackupError({7, "net", "tolvkit::exception::NetworkError"});
  EXPECT_EQ(plain.getBackupError().exception, "tolvkit::exception::NoSpace");
}

TEST_F(BackupContextTest, ARetakeResetsTheRunAndSavesAllThree) {
  BackupContext ctx;
  startRun(ctx, smallMac(kUpdateSnapshot));
  ASSERT_TRUE(ctx.initResumeInfo());
  ASSERT_TRUE(ctx.increaseOpenNumber("c1_v3"));
  ASSERT_TRUE(ctx.updateCheckpointInfo("123/45/6/c1_v3.img", 512));
  ctx.increaseRetryCount("c1_v3");
  ASSERT_TRUE(ctx.updateVolumeProgress({{"c1_v3", "v3", 60.0}, {"c1_g1", "v2", 10.0}}));
  ASSERT_TRUE(ctx.setComplete("c1_g1"));
  ctx.setBackupError({3, "gone", "Korvi::Agent::SnapshotFailed"});

  ASSERT_EQ(ctx.modifyForRetakeSnapshot(SnapshotInfo::SnapshotError::DeviceSpecInconsistent), 0);
  const SnapshotInfo snapshot = storedSnapshot(ctx.getSnapshotInfo().id);
  EXPECT_EQ(snapshot.status, "error");
  EXPECT_EQ(snapshot.error, SnapshotInfo::SnapshotError::DeviceSpecInconsistent);
  const BackupRestoreEvent event = storedEvent();
  EXPECT_EQ(event.snapshot_id, 0);
  EXPECT_FALSE(event.first_device_spec_uploaded);
  EXPECT_FALSE(event.consistency_checked);
  EXPECT_EQ(ctx.getEventInfo().snapshot_id, 0);
  const ResumeInfo resume = storedResume();
  EXPECT_EQ(resume.total_progress, 0.0);
  for (const auto& [key, image] : resume.image_info_map) {
    EXPECT_EQ(image.retry_count, 0) << key;
    EXPECT_EQ(image.offset, 0u) << key;
    for (const auto& [volume, progress] : image.volume_progress_infos) EXPECT_EQ(progress, 0.0) << volume;
  }
  EXPECT_EQ(resume.image_info_map.at("c1_v3").open_number, 0);
  EXPECT_EQ(resume.image_info_map.at("c1_v3").checkpoint_number, 0);
  EXPECT_EQ(resume.image_info_map.at("c1_g1").volume_progress_infos.at("v1"), 0.0) << "-1 is reset too";
  EXPECT_EQ(ctx.getBackupError().exception, "");
  EXPECT_EQ(ctx.getBackupError().code, 0);
  EXPECT_FALSE(ctx.isComplete("c1_g1"));
}

TEST_F(BackupContextTest, ARetakeWithoutResumeRowSavesRecordAndEvent) {
  BackupContext ctx;
  startRun(ctx);
  ASSERT_EQ(ctx.modifyForRetakeSnapshot(SnapshotInfo::SnapshotError::SnapshotMissing), 0);
  EXPECT_EQ(storedSnapshot(ctx.getSnapshotInfo().id).error, SnapshotInfo::SnapshotError::SnapshotMissing);
  EXPECT_EQ(storedEvent().snapshot_id, 0);
  bool exists = true;
  ASSERT_EQ(SystemDB::hasResumeInfo(exists, kRunningTask), 0);
  EXPECT_FALSE(exists);

  RunLog log;
  SystemDB::destroy();
  EXPECT_EQ(ctx.modifyForRetakeSnapshot(SnapshotInfo::SnapshotError::SnapshotMissing), -1);
  EXPECT_TRUE(log.contains("Failed to query ResumeInfo"));
}

TEST_F(BackupContextTest, AFailedSaveKeepsTheHeldValue) {
  RunLog log;
  BackupContext ctx;
  startRun(ctx);
  SystemDB::destroy();
  BackupRestoreEvent event = ctx.getEventInfo();
  event.snapshot_id = 99;
  EXPECT_EQ(ctx.setEventInfo(event, true), -1);
  EXPECT_NE(ctx.getEventInfo().snapshot_id, 99);
  SnapshotInfo snapshot = ctx.getSnapshotInfo();
  snapshot.status = "complete";
  EXPECT_EQ(ctx.setSnapshotInfo(snapshot, true), -1);
  EXPECT_EQ(ctx.getSnapshotInfo().status, "");
  EXPECT_EQ(log.count("update system db failed\n"), 2u);
  EXPECT_EQ(ctx.setEventInfo(event, false), 0);
  EXPECT_EQ(ctx.getEventInfo().snapshot_id, 99);
}

}  // namespace
