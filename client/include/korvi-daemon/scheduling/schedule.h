// A backup policy's schedule: on which weekdays and at what time a timed backup runs, which system
// events may start one, and the hours of the week in which backups may run at all (the backup
// window). Every weekday, hour and minute is the policy's local time: UTC plus its offset.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace Json {
class Value;
}  // namespace Json

namespace Scheduling {

// The system events that may start a backup (0 none, 1 screen lock, 2 log-out, 3 system start-up).
using TriggerEvent = int32_t;

// A value built where it is used; no locks.
class Schedule {
 public:
  enum WeekDays { SUNDAY = 0, MONDAY, TUESDAY, WEDNESDAY, THURSDAY, FRIDAY, SATURDAY };

  static constexpr size_t kWindowHours = 7 * 24;

  // Whether `value` is a schedule the parser accepts: an object with an "event" rule (integers
  // "interval" and "unit", an array of integers "types") and/or a "time" rule (integers
  // "day_choose_by", "repeat_type", "start_by", an array "run_weekday", optional "run_hour" 0-23 and
  // "run_min" 0-59, an optional "backup_window" of exactly 168 characters).
  static bool isValidParameter(const Json::Value& value);
  // Raises tolvkit::exception::InvalidArgument "sched_content must not be null or empty" for an
  // invalid value; a present member of the wrong type raises the JSON library's conversion error.
  static Schedule fromJson(const Json::Value& value);
  // Raises tolvkit::exception::InvalidArgument "Failed to parse schedule content" for text that is
  // not JSON, else as fromJson.
  static Schedule fromJsonString(const std::string& text);

  bool runOn(WeekDays day) const { return weekdays_[day]; }
  int runOnHour() const { return runHour_; }
  int runOnMin() const { return runMin_; }
  int repeatType() const { return repeatType_; }  // 1 once a day, else hourly to the end of the day
  int repeatHour() const { return repeatHour_; }
  int dayChooseBy() const { return dayChooseBy_; }
  int startBy() const { return startBy_; }  // 1: the run time is "run_hour":"run_min", else 01:00
  const std::set<TriggerEvent>& triggerEvents() const { return events_; }
  std::string getBackupWindow() const { return window_; }

  // At least one weekday selected.
  bool isScheduled() const;
  // The weekday of `local` is selected and its hour and minute are the run time (seconds ignored).
  bool isTriggered(const struct tm& local) const;
  // Whether the window allows hour `hour` of weekday `weekday` (both wrapped into the week): every
  // character but "0" allows; a window not 168 characters long allows every hour.
  bool checkBackupWindowAllow(int weekday, int hour) const;

 private:
  std::set<TriggerEvent> events_;
  int dayChooseBy_ = 1;
  int repeatType_ = 1;
  int runHour_ = 1;
  int runMin_ = 0;
  std::array<bool, 7> weekdays_{};
  int startBy_ = 1;
  std::string window_ = std::string(kWindowHours, '1');
  int repeatHour_ = 0;
};

// The next run strictly after `now` (Unix seconds) of a schedule in the local time UTC + `offset`;
// 0 when no weekday is selected or no run falls within the next eight days.
int64_t getNextScheduleTimestamp(const Schedule& schedule, int64_t now, int offset);

// `time` in the machine's local time zone, formatted with strftime's `format`, for log lines; at
// most 49 characters (longer results give "").
std::string formatLocalTime(int64_t time, std::string format);

// The calendar breakdown of `local` (Unix seconds shifted by an offset) read as UTC.
struct tm breakDownUtc(int64_t local);

}  // namespace Scheduling
