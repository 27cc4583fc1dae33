// The step of a backup run that clears the cache volume of cache folders the run cannot build on:
// for every earlier snapshot record of the account, the folder of each of its images is kept only
// while that image's base version is the record's and the folder's files still match the digests
// recorded for them; every other folder is removed with its records. A damaged base folder is
// reported to the user (activity log 7093), since the image is then backed up in full. The run's
// own folders are never touched.
#pragma once

#include <cstdint>
#include <string>

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job and expects no other writer of earlier
// records' folders meanwhile; never throws. Results: the rest of the chain's, or Error when the
// settings or records cannot be read, a folder cannot be removed or its records not deleted.
class RotateCacheFolderJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;

  // 0 when every recorded file of the folder (rows of that record and folder) has its recorded
  // digest now, also when it has no rows; -1 at the first mismatch (a WARNING line naming the file
  // and both digests) or when the records or the small-write digests cannot be read.
  static int checkCacheConsistance(const std::string& mountPath, const std::string& folder, int64_t snapshotId);
};
