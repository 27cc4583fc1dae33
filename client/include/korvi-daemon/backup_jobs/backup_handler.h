// The handler of one attempt at a backup event, made by the backup/restore worker for the event and
// used once from its thread: it prepares the machine (kernel-extension connection, free space, a
// power assertion, the cache volume), runs the chain of backup jobs, reports a finished run to the
// service (finish request, activity log, notification, the snapshot record's status) and cleans up
// after it (the shared dedup stream, two settings, the resume row, the performance summary). A task whose earlier
// attempt had its finish report taken by the service before the daemon was stopped (earlier_report.h) is only
// cleaned up after and ends done, neither run nor reported again.
//
// Ownership: the handler owns the run's context; the destructor closes the kernel-extension
// connection and releases the power assertion, whatever the attempt came to.
// Errors: nothing throws out of handle; what goes wrong becomes the run's recorded backup error or
// the event's return with a delay (the EventAction). Whatever escapes a step (preparation, chain,
// report, clean-up), of any type, is recorded as the run's error once: before the report it is
// reported with the run; from the report itself it ends the run (5) after the clean-up.
// Waits: a time skew or a retryable HTTP error of the finish report is waited out in 2-second
// pauses through the core time seam until it clears or the service aborts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/utility/log_type.h>

class Job;

class BackupHandler : public RunningTaskHandler {
 public:
  // Builds the chain of an event type; the caller owns what it returns (null: nothing to run).
  using ChainBuilder = std::function<Job*(EventType)>;

  // Each attempt's chain comes from `builder` (the daemon's is Helper::createBackupJob).
  explicit BackupHandler(ChainBuilder builder);
  ~BackupHandler() override;
  BackupHandler(const BackupHandler&) = delete;
  BackupHandler& operator=(const BackupHandler&) = delete;

  // An EventAction: 0 or 5 when the event is finished with, 1, 2, 3 or 6 to return it later.
  int handle(BackupRestoreEvent& event) override;

  // For tests: the run's context.
  BackupContext* context() { return context_.get(); }

 private:
  bool eventHasCancelled();
  int initialize();
  int beforeHandle();
  // The attempt up to the chain's response; the chain is built into `chain`, which outlives it.
  int prepareAndRun(EventType type, std::unique_ptr<Job>& chain);
  int syncToServer(int response);
  Json::Value packBackupFinishRequest(int response);
  void sendFinishNotification(const std::string& status);
  int afterHandle();
  void cleanUp();  // afterHandle, what escapes it logged and recorded

  ChainBuilder builder_;
  std::unique_ptr<BackupContext> context_;
  uint32_t assertion_ = 0;  // 0: none held
};

// The activity log of a finished run by its status word: "complete" 1102, "partial_success" 1108,
// "cancel" 1103, anything else 1104.
Korvi::LogType getLogType(const std::string& status);
