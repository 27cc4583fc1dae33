// The handlers of the activity-log events: "log_report" drains the upload queue for as long as
// the service runs (it holds one asynchronous worker throughout); "get_log" only logs.
#pragma once

#include <list>

#include <json/value.h>

#include <korvi-daemon/event_handlers/async_handler.h>

struct LogData;

class LogReportHandler : public AsyncHandler {
 public:
  // Every second or on a new log, until the service aborts: takes both queues and composes
  // their report bodies. No request carries them yet, so they are dropped after composing.
  void handle(const AsyncEvent& event) override;

  // {"result_details": [{"running_task_id", "log_type", "log_time", "other_params"}...],
  //  "result_id": the last log's "result_id"}.
  static Json::Value resultDetailBody(const std::list<LogData>& logs);
  // {"logs": [{"task_id", "log_type", "log_time", "other_params"}...]}.
  static Json::Value activityBody(const std::list<LogData>& logs);
};

class GetLogHandler : public AsyncHandler {
 public:
  void handle(const AsyncEvent& event) override;
};
