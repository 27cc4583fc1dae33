#include <korvi-daemon/image_backup/backup_mac_iocall_worker.h>

#include <algorithm>
#include <cstdlib>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/image_backup/request_queue_watch.h>
#include <korvi-daemon/image_backup/rw_request.h>
#include <korvi-daemon/kext/io_controller.h>
#include <tolvkit/time/time.h>

#include "stage_clock.h"

namespace backup_mac_iocall_worker {
namespace {

constexpr int kLongestBackOffMillis = 2000;

// Tells the driver that an intake runs, for as long as the stage does.
class IntakeRunning {
 public:
  IntakeRunning() { RequestQueueWatch::getInstance().intakeStarted(); }
  ~IntakeRunning() { RequestQueueWatch::getInstance().intakeStopped(); }
  IntakeRunning(const IntakeRunning&) = delete;
  IntakeRunning& operator=(const IntakeRunning&) = delete;
};

}  // namespace
}  // namespace backup_mac_iocall_worker

using backup_log::kRunComponent;

BackupMacIOCallWorker::BackupMacIOCallWorker(BackupContext* context) : context_(context) {}

BackupMacIOCallWorker::~BackupMacIOCallWorker() = default;

void BackupMacIOCallWorker::run() {
  BACKUP_LOG_INFO(kRunComponent, "BackupMacIOCallWorker: start to run");
  backup_mac_iocall_worker::IntakeRunning running;
  RequestQueueWatch& watch = RequestQueueWatch::getInstance();
  int backOffMillis = 1;
  uint64_t popNanos = 0;
  while (!manager().isAbort()) {
    // The result is read before the pop: an empty pop then proves that what the copy queued before its result
    // has been taken, which a result read after the pop would not.
    const bool copyEnded = BackupCmdRunner::getInstance().getBackupCmdResult() != PipelineResult::None;
    const uint64_t ticket = watch.popStarting();
    const uint64_t start = image_pipeline::steadyNanoseconds();
    char* buffer = nullptr;
    size_t length = 0;
    const int popped = IOController::getInstance().popRequests(&buffer, length);
    if (popped < 0) {
      BACKUP_LOG_ERROR(kRunComponent, "pop request from kext failed");
      context_->setStatus("error");
      break;
    }
    if (popped > 0) {
      popNanos += image_pipeline::steadyNanoseconds() - start;
      backOffMillis = 1;
      auto* batch = new RWRequest(buffer, length);
      if (!manager().requestNewObject(batch, deleteRWRequest)) {
        deleteRWRequest(batch);  // the pipeline is aborted or in error and took nothing
        break;
      }
      handoverObject(batch);
      continue;
    }
    watch.foundEmpty(ticket);
    if (copyEnded) break;
    tolvkit::msleep(backOffMillis);
    backOffMillis = std::min(backOffMillis * 2, backup_mac_iocall_worker::kLongestBackOffMillis);
  }
  BACKUP_LOG_INFO(kRunComponent, "BackupMacIOCallWorker: %llu", static_cast<unsigned long long>(popNanos));
  BACKUP_LOG_INFO(kRunComponent, "BackupMacIOCallWorker: stop");
}
