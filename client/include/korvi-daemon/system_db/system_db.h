// The system database "system-db.sqlite": the daemon's one door to its persistent state. A
// facade of static members over one connection guarded by one non-recursive mutex; any thread
// may call the operations once it is open. Results: 0 success, -1 failure, -2 no row for the
// single-row reads. Nothing throws; every failure is logged once under "default_component".
// Callers may hold their own locks while calling; SystemDB never calls back into them.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace Json {
class Value;
}  // namespace Json
struct sqlite3;
struct ConnectionInfo;
struct Device;
struct MacCacheInfo;
struct ProgressInfo;
struct ResumeInfo;
class BackupPolicy;
class BackupRestoreEvent;
class SnapshotInfo;
namespace Korvi::Http {
struct ProxyInfo;
}

class SystemDB {
 public:
  SystemDB() = delete;

  // Opens the file (created 0600 when missing) and runs the schema script, which creates what
  // is missing and seeds 'release_version' = '15' only in a new file. 0 when open, also when it
  // already was (the path is then ignored); -1, with the connection closed, on failure.
  static int initialize(const std::string& path);
  // Closes the connection; nothing when closed. Call after the users have stopped.
  static void destroy();

  // One row per name: replaces the value of an existing name.
  static int setConfig(const std::string& name, const std::string& value);
  // 0 with the stored value, or with "" when the name has no row; -1 leaves `value` unchanged.
  static int getConfig(const std::string& name, std::string& value);

  // The account connection (connection_table). The table may hold several rows: reads take the
  // lowest id, updates rewrite every row, removal deletes them all. The proxy password is stored
  // scrambled (proxy settings text: korvi-daemon/system_db/connection_table.h).
  // 0 with both outputs filled; -2, outputs untouched, when the table is empty; -1 on failure.
  // A proxy text that is not a JSON object gives the default proxy settings and still 0.
  static int getConnection(ConnectionInfo& connection, Korvi::Http::ProxyInfo& proxy);
  // 0 also when the table is empty (it stays empty).
  static int updateConnection(const ConnectionInfo& connection, const Korvi::Http::ProxyInfo& proxy);
  // Always adds a row with a new id.
  static int addConnection(const ConnectionInfo& connection, const Korvi::Http::ProxyInfo& proxy);
  static int removeConnection();

  // The backup policies (policy_table), one row per policy id. Reads rebuild each policy from
  // a new record, so "is default" reads false.
  static int getBackupPolicies(std::vector<BackupPolicy>& policies);
  // The stored policy with `id`; -1, output untouched and nothing logged, when there is none.
  static int getBackupPolicy(uint64_t id, BackupPolicy& policy);
  // Replaces the whole table in one transaction: on -1 the table holds what it held before.
  static int updateBackupPolicies(const std::vector<BackupPolicy>& policies);
  static int updateBackupPolicy(const BackupPolicy& policy);
  // 0 also for an unknown id.
  static int updateLastBackupSuccessTime(const uint64_t& id, const uint64_t& time);
  static int removeBackupPolicies();

  // Queued backup and restore tasks (backup_restore_event_table), one row per event id. The
  // load rebuilds each event from its context alone, in id order; a damaged context gives a
  // cleared event.
  static int getBackupRestoreEventList(std::list<BackupRestoreEvent>& events);
  // The largest row id, also of rows whose context is damaged; 0 when the table is empty.
  static int getLargestBackupRestoreEventId(uint64_t& id);
  // Inserts the event's row or replaces the row of its id.
  static int addBackupRestoreEvent(const BackupRestoreEvent& event);
  static int removeBackupRestoreEvent(const BackupRestoreEvent& event);
  static int removeAllBackupRestoreEvent();

  // The device identity (device_table), meant to be one row: reads take the lowest id (-2,
  // record untouched, when empty), updates rewrite every row, adds always add one.
  static int getDeviceInfo(Device& device);
  static int addDeviceInfo(const Device& device);
  static int updateDeviceInfo(const Device& device);
  static int removeDeviceInfo();

  // Resume state of backup runs (resume_info_table), found by running task id; nothing stops
  // two rows of one task: reads take the first, updates and removals touch all. The total
  // progress is stored rounded to six decimals.
  static int addResumeInfo(const ResumeInfo& info);
  // Whether the task (any task for UINT64_MAX) has a row.
  static int hasResumeInfo(bool& exists, uint64_t runningTaskId);
  // Fills `info` in place (image entries not stored stay); -2 and untouched when no row.
  static int getResumeInfo(uint64_t runningTaskId, ResumeInfo& info);
  static int removeResumeInfo(uint64_t runningTaskId);
  static int removeAllResumeInfo();
  // Rewrites progress, total and images; the keep flag stays as added.
  static int updateResumeInfo(const ResumeInfo& info);
  static int updateResumeImageInfoMap(const ResumeInfo& info);
  static int updateResumeDelta(uint64_t runningTaskId, const ProgressInfo& progress);
  static int updateResumeTransfer(uint64_t runningTaskId, const ProgressInfo& progress);
  static int updateTotalProgress(uint64_t runningTaskId, double totalProgress);

  // Cache files of the cache volume (mac_cache_file_table). Filters: snapshot id 0, folder ""
  // and path "" match any; rows in ascending id. The three batches are all-or-nothing.
  static int getMacCacheFile(uint64_t snapshotId, const std::string& folder, std::string filePath,
                             std::vector<MacCacheInfo>& files);
  static int addMacCacheFile(const std::vector<MacCacheInfo>& files);
  static int updateMacCacheFile(const std::string& folder, const std::string& filePath, const std::string& md5);
  static int removeMacCacheFile(const std::vector<MacCacheInfo>& files);
  static int removeMacCacheFolder(const std::vector<std::string>& folders);
  static int removeNotBaseCacheFolder(uint64_t snapshotId);
  static int clearMacCacheFile();
  // Drops the cache volume's three settings rows from the table only (not from a settings
  // service's memory copy).
  static int removeMacCacheEntry();

  // Dynamic-interval cache history per image (dynamic_cache_table), oldest first.
  static int insertDynamicCacheRecord(const std::string& versionUuid, const std::string& imageUuid,
                                      const std::string& imageSeq, const std::string& content);
  // Appends the parsed contents of the image's rows to `contents` (not emptied first).
  static int getDynamicCacheList(const std::string& imageUuid, std::vector<Json::Value>& contents);
  // Deletes the image's oldest row when it has five or more: at most one row per call.
  static int checkAndRotateDynamicCacheRecord(const std::string& imageUuid);

  // Snapshot records (snapshot_table) by the id the table assigned; writes and removals of an
  // unknown id change nothing and still give 0. The content column is the record's content text.
  // Empties `snapshots`, then appends the rows of `mainAccountId` ("" = every account) in
  // ascending id; on -1 the rows read before the failure stay.
  static int getSnapshotList(const std::string& mainAccountId, std::vector<SnapshotInfo>& snapshots);
  // Fills `snapshot` from the row, over what the record held; an unknown id clears the identity
  // and outcome of `snapshot` and gives 0.
  static int getSnapshotByID(int64_t id, SnapshotInfo& snapshot);
  // Adds a row (the record's own id is not written); `id` receives the new row's id, which the
  // table never hands out again. On -1 `id` is untouched.
  static int addSnapshot(const SnapshotInfo& snapshot, int64_t& id);
  // Rewrites the row of the record's id.
  static int updateSnapshot(const SnapshotInfo& snapshot);
  static int updateSnapshotStatus(int64_t id, const std::string& status);
  static int removeSnapshot(int64_t id);
  // Deletes the rows of every account but `mainAccountId` (compared as text).
  static int removeSnapshotExcept(const std::string& mainAccountId);
  static int removeAllSnapshot();

  // The busy time-out the next initialize sets (milliseconds), so tests of locked files need
  // not wait five minutes. Returns the previous value.
  static int setBusyTimeoutForTesting(int ms);

 private:
  // The caller holds m_mutex.
  static int updateBackupPolicyInternal(const BackupPolicy& policy);
  static int removeBackupPoliciesInternal();
  static int updateResumeProgressInfoInternal(uint64_t runningTaskId, const ProgressInfo& progress, const char* column);

  static sqlite3* m_db;
  static std::mutex m_mutex;
  static std::string m_db_path;
};
