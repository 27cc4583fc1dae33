// The step of a backup run that sends the run's device spec record to the service, once per
// event. A run that resumes an earlier attempt first renames in the record the images that
// attempt had already opened ("<key>_{<open number>}.img"), so that the service hears the names
// of the objects that exist; the renamed record and the event's "first_device_spec_uploaded" are
// saved only once the service took the record.
#pragma once

#include <korvi-daemon/backup/job.h>

// Runs on the backup/restore worker thread like every job. Never throws: a running task the
// service no longer knows, a suspended account or an HTTP error no retry mends give Fail; other
// service errors give RetryError; database failures, a failed rename or a failed save give Error.
class FirstUploadDeviceSpecJob : public Job {
 public:
  using Job::Job;
  int handle(BackupContext* ctx) override;
};
