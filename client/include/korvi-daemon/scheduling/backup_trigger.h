// The one door through which every backup enters the persisted backup/restore event list
// (AddClientEvent), and around it: the next scheduled backup time, scheduled runs missed while the
// daemon or the Mac was down, system events that may start a backup, and the periodic asynchronous
// jobs seeded once the device is connected.
//
// Thread-safe. AddClientEvent holds one process-wide mutex for its whole run, so two triggers at
// the same moment queue one backup; the next-backup-time recomputation holds a mutex of its own so
// that the data manager and the settings store always end with the values of one computation.
// Lock order: the AddClientEvent mutex, the next-time mutex, then the data manager, the settings
// store, the event list and the system database, each inside its own call. Nothing here throws.
#pragma once

#include <cstdint>
#include <vector>

#include <korvi-daemon/scheduling/agent_trigger_event.h>

namespace Json {
class Value;
}  // namespace Json

class BackupPolicy;

// What requested a backup ("trigger_type"), and a policy's automatic trigger.
enum ScheduleSettingType : int32_t {
  SCHEDULE_SETTING_MANUAL = 1,  // "backup_now"; as a policy's type: no automatic schedule
  SCHEDULE_SETTING_TIME = 2,    // the time schedule, also a missed scheduled run
  SCHEDULE_SETTING_EVENT = 3,   // a system event
  SCHEDULE_SETTING_DAILY = 4,   // the service's daily backup request
};

// Recomputes the next backup time, then queues a backup task of `policy` unless a backup task is
// already queued or running (dropped with activity log 1137) or no connection is held (logged
// "Failed to get connection"). A task queued while the backup window forbids the hour waits paused
// (status 2, never due) and the backup-window job is woken.
void AddClientEvent(const BackupPolicy& policy, const ScheduleSettingType& triggerType,
                    const AgentTriggerEvent& triggerEvent);

// From the held policy's schedule into the data manager and the settings store; always 0.
int updateNextBackupTime();
// No wake-up alarms exist on this platform; always 0.
int updateWakeUpAlarms();

// Queues one scheduled backup when the stored next backup time has passed.
void checkMissSchedule();
// For each policy of the JSON array: a backup when its first run after `due` - 60 lies before `end`.
void addMissSchedule(int64_t due, int64_t end, const Json::Value& policies);

// Queues a backup for each policy whose event rule names `event`: 0, or -1 when finding failed.
int HandleSystemEvent(const AgentTriggerEvent& event);
// The held policy when its event rule admits `event` and its interval since the last backup passed.
int findNeedTriggerPolicy(const AgentTriggerEvent& event, std::vector<BackupPolicy>& found);
// The policy's schedule text parsed as JSON: 0, or -1 when empty or not JSON (logged).
int getJsonSchedContent(const BackupPolicy& policy, Json::Value& value);

// Marks the service idle and seeds the eight periodic asynchronous jobs. The long-running
// "long_poll" and "routine" jobs are not queued again while one is listed; always 0.
int StartBackupProcedure();
// Queues a unique "billing_user_info" job and wakes the workers when the last refresh is 12 hours
// old or more: 0; otherwise the seconds since that refresh.
int64_t tryAddUpdateBillingEvent();
