// The schedule-trigger thread: once per UTC minute it queues a scheduled backup when the held
// policy's schedule names the current minute in the policy's local time, and every five seconds it
// turns a recorded log-off (15 to 40 s old) into a log-off system event. Missed runs are not its
// business.
#pragma once

#include <time.h>

#include <utility>
#include <vector>

#include <korvi-daemon/scheduling/backup_trigger.h>

class BackupPolicy;

class ScheduleTaskBackupTrigger {
 public:
  using TriggerList = std::vector<std::pair<BackupPolicy, ScheduleSettingType>>;

  // Thread body: returns once the service-abort flag is set. Never throws.
  void run();
  // Appends the held policy with type 2 when its schedule fires this minute; always 0.
  int findNeedTriggeredSchedTask(TriggerList& list);
  // Whether `policy` (time-scheduled) fires at the broken-down local time; a schedule that cannot
  // be read is logged and fires never.
  static bool isScheduleTriggered(const struct tm& localTime, const BackupPolicy& policy);
  // Acts on the data manager's log-off trigger time: dropped when older than 40 s, a log-off system
  // event when older than 15 s, left for a later check otherwise.
  void checkNeedTriggeredEventLogoffTask();
};
