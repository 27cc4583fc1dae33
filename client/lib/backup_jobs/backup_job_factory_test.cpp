#include <korvi-daemon/backup_jobs/backup_job_factory.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <korvi-daemon/backup/job.h>
#include <korvi-daemon/backup_jobs/backup_start_job.h>
#include <korvi-daemon/backup_jobs/create_stream_job.h>
#include <korvi-daemon/backup_jobs/first_upload_device_spec_job.h>
#include <korvi-daemon/backup_jobs/get_base_object_job.h>
#include <korvi-daemon/backup_jobs/prepare_snapshot_job.h>
#include <korvi-daemon/backup_jobs/rotate_snapshot_db_job.h>
#include <korvi-daemon/backup_jobs/update_resume_info_job.h>
#include <korvi-daemon/image_backup/check_device_spec_consistency_job.h>
#include <korvi-daemon/image_backup/get_base_snapshot_job.h>
#include <korvi-daemon/image_backup/prepare_cache_folder_job.h>
#include <korvi-daemon/image_backup/rotate_cache_folder_job.h>
#include <korvi-daemon/image_backup/rotate_snapshot_job.h>
#include <korvi-daemon/image_backup/run_pipeline_mac_job.h>
#include <korvi-daemon/image_backup/update_cache_db_job.h>

namespace {

TEST(BackupJobFactoryTest, ABackupGetsTheFourteenJobsInRunOrder) {
  const std::unique_ptr<Job> head(Helper::createBackupJob(EVENT_TYPE_BACKUP));
  ASSERT_NE(head, nullptr);
  std::vector<std::type_index> chain;
  for (const Job* job = head.get(); job != nullptr; job = job->next()) chain.emplace_back(typeid(*job));
  const std::vector<std::type_index> expected = {
      typeid(BackupStartJob),           typeid(GetBaseObjectJob),
      typeid(PrepareSnapshotJob),       typeid(CheckDeviceSpecConsistencyJob),
      typeid(GetBaseSnapshotJob),       typeid(RotateCacheFolderJob),
      typeid(RotateSnapshotJob),        typeid(RotateSnapshotDBJob),
      typeid(FirstUploadDeviceSpecJob), typeid(UpdateResumeInfoJob),
      typeid(CreateStreamJob),          typeid(PrepareCacheFolderJob),
      typeid(RunPipelineMacJob),        typeid(UpdateCacheDBJob),
  };
  ASSERT_EQ(chain.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(chain[i], expected[i]) << "job " << i + 1;
}

TEST(BackupJobFactoryTest, OtherEventTypesGetNoChain) {
  for (EventType type : {EVENT_TYPE_NONE, EVENT_TYPE_RESTORE, static_cast<EventType>(3), static_cast<EventType>(-1)}) {
    EXPECT_EQ(std::unique_ptr<Job>(Helper::createBackupJob(type)), nullptr) << type;
  }
}

}  // namespace
