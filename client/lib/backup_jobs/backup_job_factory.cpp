#include <korvi-daemon/backup_jobs/backup_job_factory.h>

#include <memory>
#include <new>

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

// Puts a new `J` in front of `chain`. The memory is taken before the chain changes hands, so a
// failed allocation leaves `chain` owning what was made so far.
template <class J>
void prepend(std::unique_ptr<Job>& chain) {
  void* memory = ::operator new(sizeof(J));
  Job* next = chain.release();  // owned by the new job from its first member on
  try {
    chain.reset(new (memory) J(next));
  } catch (...) {
    ::operator delete(memory);
    throw;
  }
}

}  // namespace

namespace Helper {

Job* createBackupJob(EventType type) {
  if (type != EVENT_TYPE_BACKUP) return nullptr;
  std::unique_ptr<Job> chain;
  prepend<UpdateCacheDBJob>(chain);
  prepend<RunPipelineMacJob>(chain);
  prepend<PrepareCacheFolderJob>(chain);
  prepend<CreateStreamJob>(chain);
  prepend<UpdateResumeInfoJob>(chain);
  prepend<FirstUploadDeviceSpecJob>(chain);
  prepend<RotateSnapshotDBJob>(chain);
  prepend<RotateSnapshotJob>(chain);
  prepend<RotateCacheFolderJob>(chain);
  prepend<GetBaseSnapshotJob>(chain);
  prepend<CheckDeviceSpecConsistencyJob>(chain);
  prepend<PrepareSnapshotJob>(chain);
  prepend<GetBaseObjectJob>(chain);
  prepend<BackupStartJob>(chain);
  return chain.release();
}

}  // namespace Helper
