// The daemon's persistent queue of backup and restore tasks. Every added event is stored in the
// system database's backup_restore_event_table and its row deleted when the event is removed, so
// queued and interrupted tasks come back after a restart (all idle, in id order; ids continue
// past the largest stored row). Status and retry-time changes stay in memory: the handler of the
// running task rewrites its row.
//
// Thread-safe: one non-recursive mutex guards everything and each public operation holds it for
// its whole duration; nothing throws. Lock order: callers' locks, then this list, then the
// system database and the data manager (the current policy); the data manager's backup-window
// answer is asked without the list's mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include <korvi-daemon/system_db/backup_restore_event.h>

struct DetailRunningTask;

class BackupRestoreEventList {
 public:
  // The process-wide list, loaded from the system database on first use.
  static BackupRestoreEventList& getInstance();
  // Drops the process-wide list so that the next getInstance loads it again, as a restart does.
  // Tests only, with no other user of the list alive.
  static void rebuildInstanceForTesting();

  // Loads the stored events. A row whose context does not read back as an event is skipped with
  // a warning and kept; new ids go past it all the same, also when the load failed.
  BackupRestoreEventList();
  BackupRestoreEventList(const BackupRestoreEventList&) = delete;
  BackupRestoreEventList& operator=(const BackupRestoreEventList&) = delete;

  // Gives the event the next id (also in the caller's object), appends a copy and stores it.
  void addEvent(BackupRestoreEvent& event);
  // Takes the next due event into `event` (retry time 0) and makes it the running event.
  bool getNextEvent(BackupRestoreEvent& event);
  // The running backup event, or else the event getNextEvent would take, without taking it.
  bool findBackupEvent(BackupRestoreEvent& event);
  // Puts the running event back into the idle list, by id, with the action's retry time; an idle
  // duplicate of the same service task is merged into it and its row deleted.
  void returnEvent(BackupRestoreEvent& event, EventAction action);
  // Deletes the row, then drops the idle event of this id or else the running one.
  void removeEvent(const BackupRestoreEvent& event);
  // Drops the first idle event of this id from memory only.
  void removeEventById(unsigned long long id);
  void clearIdleEvents();
  void clearAllEvents();

  // Brings the list in line with the service's running tasks; new tasks take the data manager's
  // current policy, and without one nothing is added ("Failed to get any policy").
  void updateEventFromServer(const std::vector<DetailRunningTask>& tasks);
  // True when the held (running task id, status) pairs differ from the service's.
  bool isRunningTaskChanged(const std::vector<DetailRunningTask>& tasks);
  // Every accepted idle event that is not paused becomes due; an empty filter accepts all.
  void startIdleEvent(const std::function<bool(const BackupRestoreEvent&)>& filter);
  // The first paused idle backup event becomes due; its policy is copied out.
  bool resumeBackupEventFromPaused(BackupPolicy& policy);
  bool isPausedInIdleEventList(unsigned long long policyId);
  bool hasBackupEvent();

  void updateRunningTaskId(unsigned long long eventId, unsigned long long runningTaskId);
  unsigned long long getRunningTaskId();
  bool isRunningTaskRunning();
  bool isRunningTaskCancelled();
  bool isRunningTaskErrorOccured();
  bool isRunningTaskPausing();
  void updateRunningEventType(unsigned long long eventId, EventType type);
  EventType getRunningEventType();

  void setRetryTimeout(int seconds);
  void setDisconnectTimeout(int seconds);
  void setCustomTimeout(int seconds);
  void setResumeTimeout(int seconds);

  // Copies for inspection: the idle list in order and the running event.
  std::list<BackupRestoreEvent> idleEventsForTesting();
  BackupRestoreEvent runningEventForTesting();

 private:
  void load();
  void moveIdsPastStoredRows();
  void addEventLocked(BackupRestoreEvent& event);
  bool findNextEvent(BackupRestoreEvent& event, bool take);
  bool contains(const DetailRunningTask& task);
  uint32_t getNextRetryTime(EventAction action) const;
  static void updateDedupTokenAndStatus(BackupRestoreEvent& event, const std::string& token);

  std::mutex mutex_;
  std::list<BackupRestoreEvent> idle_;
  BackupRestoreEvent running_;
  uint64_t nextId_ = 1;
  bool idsPastStoredRows_ = false;  // nextId_ is known to exceed every stored row id
  int retryTimeout_ = 0;
  int disconnectTimeout_ = 0;
  int customTimeout_ = 0;
  int resumeTimeout_ = 0;
};
