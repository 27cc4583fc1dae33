// The daemon's shared state record: what the daemon is and does right now, read and written by the
// request handlers, the workers, the schedule trigger and the backup jobs. Nothing in it persists
// except the held backup policy, which is written through to the system database.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

#include <korvi-daemon/system_db/system_db_data.h>
#include <tolvkit/transfer_agent/swift_info.h>

// The daemon state code the desktop app shows. The bits of kServiceStatusGroupMask give the group;
// the low twelve bits refine it.
enum ServiceStatus : int32_t {
  SERVICE_STATUS_NONE = 0x0000,
  SERVICE_STATUS_NOT_CONNECTED = 0x1001,
  SERVICE_STATUS_CONNECTING = 0x1002,
  SERVICE_STATUS_CONNECT_FAILED = 0x1003,
  SERVICE_STATUS_IDLE = 0x2000,
  SERVICE_STATUS_BACKING_UP = 0x3000,
  SERVICE_STATUS_BACKUP_STARTING = 0x3001,
  SERVICE_STATUS_TAKING_SNAPSHOT = 0x3002,
  SERVICE_STATUS_TRANSFERRING = 0x3003,
  SERVICE_STATUS_RESTORING = 0x4000,
  SERVICE_STATUS_STOPPED = 0xF000,
};

// Groups: 0x1000 connection and sign-in, 0x2000 idle, 0x3000 backup, 0x4000 restore, 0xF000 stopped.
constexpr int32_t kServiceStatusGroupMask = 0xF000;

// Why the stop flag is raised. 0 and 1 are ordinary stops; the others are imposed by the account or
// the service and last until the user reconnects.
enum ServiceAbortReason : int32_t {
  ABORT_REASON_NONE = 0,
  ABORT_REASON_STOPPED = 1,
  ABORT_REASON_UNLINK = 2,
  ABORT_REASON_TOKEN_NOT_FOUND = 3,
  ABORT_REASON_DEVICE_REMOVED = 4,
  ABORT_REASON_UNAUTHORIZED = 5,
  ABORT_REASON_FORBIDDEN = 6,
  ABORT_REASON_ROLE_INVALID = 8,
  ABORT_REASON_SERVICE_ABORT = 9,
};

// One state slot: a status code with its JSON data.
struct ServiceData {
  Json::Value data;  // null unless the status carries details, e.g. {"error": {"code": C}}
  ServiceStatus status = SERVICE_STATUS_NONE;
};

struct BackupResult {
  uint64_t last_backup_time = 0;   // Unix seconds
  int32_t last_backup_status = 0;  // the result code the service reports

  // {"last_backup_time": unsigned, "last_backup_status": integer}.
  Json::Value toJson() const;
};

struct TransferInfo {
  int64_t transfer_start_time = 0;  // Unix seconds; 0 when unset
};

// Time and byte sums per operation of the running backup, for one snapshot at a time.
struct RunningTaskPerformanceData {
  static constexpr uint64_t kNoSnapshot = UINT64_MAX;

  struct PerformanceData {
    uint64_t time = 0;  // nanoseconds
    uint64_t size = 0;  // bytes
  };

  uint64_t snapshot_id = kNoSnapshot;
  std::map<std::string, PerformanceData> data;

  // Styled JSON: {"snapshot_id": signed id, "<name>": {"size": n, "time": n}, ...}.
  std::string toJsonString() const;
};

// Thread-safe: every operation holds the manager's one mutex for its whole duration, calls nothing
// that could call back, and getters return copies. The mutex is a leaf under every other lock of
// the daemon: no operation holds it across a call into another component (the policy write runs
// before it is taken).
class BackupDataManager {
 public:
  // The slot a status belongs to. TYPE_ALL only writes: slots 0 and 1 get the same value.
  enum TYPE : int32_t { TYPE_SERVICE = 0, TYPE_CONNECTION = 1, TYPE_ALL = 2 };

  // The process's manager, created on first use and kept until exit.
  static BackupDataManager& getInstance();

  BackupDataManager();
  BackupDataManager(const BackupDataManager&) = delete;
  BackupDataManager& operator=(const BackupDataManager&) = delete;

  // Forgets the connection-bound state: progress, token, disconnected (back to true), the two
  // task-sync flags, next backup time, held policy, logoff trigger, billing, backed-up and updating
  // flags. Keeps the slots, the stop flag and reason, the device UUID and the rest.
  void clearStatusData();

  // A slot never written reads as 0 and null. Reading TYPE_ALL reads slot 2, which is never written.
  void getServiceData(TYPE type, ServiceStatus& status, Json::Value& data);
  void setServiceData(TYPE type, ServiceStatus status, const Json::Value& data);
  // Replaces only the data and keeps the status; TYPE_ALL changes both slots' data.
  void setServiceData(TYPE type, const Json::Value& data);

  // Raising keeps ABORT_REASON_UNLINK once it is stored (a logout in progress outranks a later
  // fatal error); clearing resets the reason to ABORT_REASON_NONE whatever `reason` says.
  void setServiceAbort(bool abort, ServiceAbortReason reason);
  bool isServiceAbort() const;
  ServiceAbortReason getServiceAbortReason() const;

  void setServiceAbnormallyExit(bool exited);
  bool isServiceAbnormallyExit() const;

  void setDisconnected(bool disconnected);
  bool isDisconnected() const;

  void setUpdateTaskEventGuardFinished(bool finished);
  bool updateTaskEventGuardFinished() const;
  void setUpdateRunningTaskEventGuardFinished(bool finished);
  bool updateRunningTaskEventGuardFinished() const;

  void setDeviceUuid(const std::string& uuid);
  std::string getDeviceUuid() const;
  void setToken(const std::string& token);
  std::string getToken() const;

  // Time 0 means no next backup: the getter then returns -1 (outputs still filled), else 0.
  void setNextBackupTime(uint32_t time, int32_t offset);
  int getNextBackupTime(uint32_t& time, int32_t& offset) const;

  // UINT32_MAX means no pending logoff-triggered backup.
  void setLogoffTriggerTime(uint32_t time);
  void getLogoffTriggerTime(uint32_t& time) const;

  void setLastBackupResult(const BackupResult& result);
  BackupResult getLastBackupResult() const;

  void setTransferStartTime(int64_t time);
  // Percent, 0 to 100; only a larger value than the stored one is kept until cleared.
  void setTransferProgress(double progress);
  void clearTransferProgress();
  TransferInfo getTransferInfo(double& progress) const;

  // Adds to the sums of `name`; an id other than the stored one drops the sums gathered so far.
  void updateRunningTaskPerformanceData(uint64_t snapshotId, const std::string& name, uint64_t time, uint64_t size);
  // Hands over what was gathered since the previous call and empties the counters.
  RunningTaskPerformanceData getRunningTaskPerformanceData();

  // Writes the policy to the system database as the only stored one, then holds it. A failed write
  // is logged ("Failed to update backup policy into db") and keeps the held policy. Concurrent
  // updates are serialised so that the database and the held copy end with the same policy.
  void updateBackupPolicy(const BackupPolicy& policy);
  // 0 with a copy of the held policy; -1, output untouched, when none is held (id 0).
  int getBackupPolicy(BackupPolicy& policy) const;
  void clearBackupPolicy();
  // In memory only; -1 when no policy is held.
  int updatePolicyLastBackupSuccessTime(uint64_t time);

  void setPolicyPausedByBackupWindow(uint64_t policyId, bool paused);
  bool isPolicyPausedByBackupWindow(uint64_t policyId) const;

  void setSwiftInfo(const tolvkit::SwiftInfo& info);
  tolvkit::SwiftInfo getSwiftInfo() const;

  // Also records the current time (the time seam's wall clock) as the update time.
  void setBillingInfo(const Json::Value& billing);
  Json::Value getBillingInfo() const;
  void clearBillingInfo();
  uint32_t getBillingUpdateTime() const;

  void setBackedUp(bool backedUp);
  bool isBackedUp() const;
  void setAgentUpdating(bool updating);
  bool isAgentUpdating() const;

 private:
  void clearLocked();

  mutable std::mutex mutex_;
  // Serialises policy writes, which run outside mutex_.
  std::mutex policyWriteMutex_;

  TransferInfo transfer_;
  double transferProgress_ = 0;
  bool serviceAbort_ = false;
  bool abnormallyExit_ = false;
  ServiceAbortReason abortReason_ = ABORT_REASON_NONE;
  std::map<TYPE, ServiceData> serviceData_;
  std::string deviceUuid_;
  std::string token_;
  bool disconnected_ = true;
  bool runningTaskSyncFinished_ = false;
  bool taskSyncFinished_ = false;
  BackupResult lastBackupResult_;
  uint32_t nextBackupTime_ = 0;
  int32_t nextBackupTimeOffset_ = 0;
  RunningTaskPerformanceData performance_;
  BackupPolicy policy_;
  uint32_t logoffTriggerTime_ = UINT32_MAX;
  std::set<uint64_t> pausedPolicies_;
  tolvkit::SwiftInfo swiftInfo_;
  Json::Value billing_;
  uint32_t billingUpdateTime_ = 0;
  bool backedUp_ = false;
  bool agentUpdating_ = false;
};
