#include <korvi-daemon/event_handlers/async_handler.h>

#include <tolvkit/log/log.h>

#include <korvi-daemon/backup_jobs/backup_handler.h>
#include <korvi-daemon/backup_jobs/backup_job_factory.h>
#include <korvi-daemon/backup_jobs/file_restore_handler.h>
#include <korvi-daemon/event_handlers/log_report_handler.h>
#include <korvi-daemon/event_handlers/long_poll_handler.h>
#include <korvi-daemon/event_handlers/pull_event_handler.h>
#include <korvi-daemon/event_handlers/routine_handler.h>
#include <korvi-daemon/event_handlers/schedule_handlers.h>
#include <korvi-daemon/event_handlers/service_check_handlers.h>
#include <korvi-daemon/event_handlers/task_result_handler.h>
#include <korvi-daemon/event_handlers/update_task_handler.h>
#include <korvi-daemon/event_handlers/upload_debug_handler.h>
#include <korvi-daemon/event_list/async_event.h>
#include <korvi-daemon/state/service_handler.h>
#include <korvi-daemon/system_db/backup_restore_event.h>

namespace {

// One row per asynchronous event type.
struct HandlerRow {
  const char* type;
  AsyncHandler* (*create)();
};

template <class Handler>
AsyncHandler* makeHandler() {
  return new Handler();
}

constexpr HandlerRow kHandlerRows[] = {
    {"long_poll", &makeHandler<LongPollHandler>},
    {"log_report", &makeHandler<LogReportHandler>},
    {"get_log", &makeHandler<GetLogHandler>},
    {"pull_event", &makeHandler<PullEventHandler>},
    {"update_task", &makeHandler<UpdateTaskHandler>},
    {"update_running_task", &makeHandler<UpdateRunningTaskHandler>},
    {"get_running_task_result", &makeHandler<GetRunningTaskResultHandler>},
    {"done_event_report", &makeHandler<DoneEventReportHandler>},
    {"backup_window", &makeHandler<BackupWindowHandler>},
    {"daily_backup", &makeHandler<DailyBackupTriggerHandler>},
    {"update_timezone", &makeHandler<UpdateTimezoneHandler>},
    {"routine", &makeHandler<RoutineHandler>},
    {"upload_debug", &makeHandler<UploadDebugHandler>},
    {"update_agent", &makeHandler<UpdateAgentHandler>},
    {"health_check", &makeHandler<HealthCheckHandler>},
    {"billing_user_info", &makeHandler<GetBillingUserInfoHandler>},
};

}  // namespace

AsyncHandler::~AsyncHandler() = default;

void AsyncHandler::handle(const AsyncEvent& /*event*/) { TOLV_LOG_ERROR("Dummy handler\n"); }

void AsyncHandler::logStart(const AsyncEvent& event, const char* className) const {
  TOLV_LOG_INFO("AsyncWorker (%d) (%llu): %s\n", workerId_, static_cast<unsigned long long>(event.id), className);
}

namespace Helper {

AsyncHandler* createAsyncHandler(const std::string& type) {
  for (const HandlerRow& row : kHandlerRows)
    if (type == row.type) return row.create();
  return nullptr;
}

RunningTaskHandler* createRunningTaskHandler(EventType type) {
  if (type == EVENT_TYPE_BACKUP) return new BackupHandler(Helper::createBackupJob);
  return new FileRestoreHandler();
}

}  // namespace Helper
