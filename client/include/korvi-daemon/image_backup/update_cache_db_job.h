// The last step of a backup run: records, for the cache folder of every image the run backed up,
// each cache file with its MD5 digest in the system database (mac_cache_file_table). Only a
// recorded folder can be the base of a later run's cache, and only while its files still match.
// Rows are only added; the rotation and the preparation delete them with their folders.
#pragma once

#include <cstdint>
#include <string>

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job, after the images were copied, and
// expects no other writer of the run's folders meanwhile; never throws. Results: the rest of the
// chain's, or Error at the first folder that cannot be recorded (the folders before it stay
// recorded).
class UpdateCacheDBJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;

  // Rows of the folder's files in this order: the LRU slot files and "lru_index" (when both the
  // index and the slot folder exist), "interval_data" and "interval_index", the dynamic pair, and
  // "small_write_data" (digest over its indexed ranges) and "small_write_index"; a pair of which
  // one file is missing is left out. 0 when they are stored in one transaction (also when there
  // is none); -1, with nothing stored, when a file cannot be read or the store fails.
  static int updateCacheDB(const std::string& mountPath, const std::string& folder, int64_t snapshotId);
};
