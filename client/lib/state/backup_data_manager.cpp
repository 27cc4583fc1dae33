#include <korvi-daemon/state/backup_data_manager.h>

#include <vector>

#include <korvi-daemon/system_db/system_db.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

Json::Value BackupResult::toJson() const {
  Json::Value value(Json::objectValue);
  value["last_backup_time"] = Json::UInt64(last_backup_time);
  value["last_backup_status"] = last_backup_status;
  return value;
}

std::string RunningTaskPerformanceData::toJsonString() const {
  Json::Value value(Json::objectValue);
  value["snapshot_id"] = Json::Int64(static_cast<int64_t>(snapshot_id));
  for (const auto& [name, sums] : data) {
    value[name]["size"] = Json::UInt64(sums.size);
    value[name]["time"] = Json::UInt64(sums.time);
  }
  return value.toStyledString();
}

BackupDataManager& BackupDataManager::getInstance() {
  static BackupDataManager manager;
  return manager;
}

BackupDataManager::BackupDataManager() { clearLocked(); }

void BackupDataManager::clearLocked() {
  transferProgress_ = 0;
  token_.clear();
  disconnected_ = true;
  runningTaskSyncFinished_ = false;
  taskSyncFinished_ = false;
  nextBackupTime_ = 0;
  policy_.policy_id = 0;
  logoffTriggerTime_ = UINT32_MAX;
  billing_ = Json::Value();
  billingUpdateTime_ = 0;
  backedUp_ = false;
  agentUpdating_ = false;
}

void BackupDataManager::clearStatusData() {
  std::lock_guard<std::mutex> lock(mutex_);
  clearLocked();
}

void BackupDataManager::getServiceData(TYPE type, ServiceStatus& status, Json::Value& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ServiceData& slot = serviceData_[type];
  status = slot.status;
  data = slot.data;
}

void BackupDataManager::setServiceData(TYPE type, ServiceStatus status, const Json::Value& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ServiceData value{data, status};
  if (type == TYPE_ALL) {
    serviceData_[TYPE_SERVICE] = value;
    serviceData_[TYPE_CONNECTION] = value;
  } else {
    serviceData_[type] = value;
  }
}

void BackupDataManager::setServiceData(TYPE type, const Json::Value& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (type == TYPE_ALL) {
    serviceData_[TYPE_SERVICE].data = data;
    serviceData_[TYPE_CONNECTION].data = data;
  } else {
    serviceData_[type].data = data;
  }
}

void BackupDataManager::setServiceAbort(bool abort, ServiceAbortReason reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  serviceAbort_ = abort;
  if (!abort) {
    abortReason_ = ABORT_REASON_NONE;
  } else if (abortReason_ != ABORT_REASON_UNLINK) {
    abortReason_ = reason;
  }
}

bool BackupDataManager::isServiceAbort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serviceAbort_;
}

ServiceAbortReason BackupDataManager::getServiceAbortReason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abortReason_;
}

void BackupDataManager::setServiceAbnormallyExit(bool exited) {
  std::lock_guard<std::mutex> lock(mutex_);
  abnormallyExit_ = exited;
}

bool BackupDataManager::isServiceAbnormallyExit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abnormallyExit_;
}

void BackupDataManager::setDisconnected(bool disconnected) {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnected_ = disconnected;
}

bool BackupDataManager::isDisconnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnected_;
}

void BackupDataManager::setUpdateTaskEventGuardFinished(bool finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  taskSyncFinished_ = finished;
}

bool BackupDataManager::updateTaskEventGuardFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taskSyncFinished_;
}

void BackupDataManager::setUpdateRunningTaskEventGuardFinished(bool finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  runningTaskSyncFinished_ = finished;
}

bool BackupDataManager::updateRunningTaskEventGuardFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runningTaskSyncFinished_;
}

void BackupDataManager::setDeviceUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceUuid_ = uuid;
}

std::string BackupDataManager::getDeviceUuid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceUuid_;
}

void BackupDataManager::setToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = token;
}

std::string BackupDataManager::getToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

void BackupDataManager::setNextBackupTime(uint32_t time, int32_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  nextBackupTime_ = time;
  nextBackupTimeOffset_ = offset;
}

int BackupDataManager::getNextBackupTime(uint32_t& time, int32_t& offset) const {
  std::lock_guard<std::mutex> lock(mutex_);
  time = nextBackupTime_;
  offset = nextBackupTimeOffset_;
  return nextBackupTime_ == 0 ? -1 : 0;
}

void BackupDataManager::setLogoffTriggerTime(uint32_t time) {
  std::lock_guard<std::mutex> lock(mutex_);
  logoffTriggerTime_ = time;
}

void BackupDataManager::getLogoffTriggerTime(uint32_t& time) const {
  std::lock_guard<std::mutex> lock(mutex_);
  time = logoffTriggerTime_;
}

void BackupDataManager::setLastBackupResult(const BackupResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastBackupResult_ = result;
}

BackupResult BackupDataManager::getLastBackupResult() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastBackupResult_;
}

void BackupDataManager::setTransferStartTime(int64_t time) {
  std::lock_guard<std::mutex> lock(mutex_);
  transfer_.transfer_start_time = time;
}

void BackupDataManager::setTransferProgress(double progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (progress > transferProgress_) transferProgress_ = progress;
}

void BackupDataManager::clearTransferProgress() {
  std::lock_guard<std::mutex> lock(mutex_);
  transferProgress_ = 0;
}

TransferInfo BackupDataManager::getTransferInfo(double& progress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  progress = transferProgress_;
  return transfer_;
}

void BackupDataManager::updateRunningTaskPerformanceData(uint64_t snapshotId, const std::string& name, uint64_t time,
                                                         uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (performance_.snapshot_id != snapshotId) {
    performance_.data.clear();
    performance_.snapshot_id = snapshotId;
  }
  RunningTaskPerformanceData::PerformanceData& sums = performance_.data[name];
  sums.time += time;
  sums.size += size;
}

RunningTaskPerformanceData BackupDataManager::getRunningTaskPerformanceData() {
  std::lock_guard<std::mutex> lock(mutex_);
  RunningTaskPerformanceData gathered = std::move(performance_);
  performance_ = RunningTaskPerformanceData();
  return gathered;
}

void BackupDataManager::updateBackupPolicy(const BackupPolicy& policy) {
  // The database write runs outside mutex_: code holding the database's lock may call the manager.
  std::lock_guard<std::mutex> write(policyWriteMutex_);
  if (SystemDB::updateBackupPolicies(std::vector<BackupPolicy>{policy}) != 0) {
    TOLV_LOG_ERROR("Failed to update backup policy into db");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  policy_ = policy;
}

int BackupDataManager::getBackupPolicy(BackupPolicy& policy) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (policy_.policy_id == 0) return -1;
  policy = policy_;
  return 0;
}

void BackupDataManager::clearBackupPolicy() {
  std::lock_guard<std::mutex> lock(mutex_);
  policy_.policy_id = 0;
}

int BackupDataManager::updatePolicyLastBackupSuccessTime(uint64_t time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (policy_.policy_id == 0) return -1;
  policy_.last_backup_success_time = time;
  return 0;
}

void BackupDataManager::setPolicyPausedByBackupWindow(uint64_t policyId, bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (paused) {
    pausedPolicies_.insert(policyId);
  } else {
    pausedPolicies_.erase(policyId);
  }
}

bool BackupDataManager::isPolicyPausedByBackupWindow(uint64_t policyId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pausedPolicies_.count(policyId) != 0;
}

void BackupDataManager::setSwiftInfo(const tolvkit::SwiftInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  swiftInfo_ = info;
}

tolvkit::SwiftInfo BackupDataManager::getSwiftInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return swiftInfo_;
}

void BackupDataManager::setBillingInfo(const Json::Value& billing) {
  const auto now = static_cast<uint32_t>(tolvkit::getSystemTimestamp().tv_sec);
  std::lock_guard<std::mutex> lock(mutex_);
  billing_ = billing;
  billingUpdateTime_ = now;
}

Json::Value BackupDataManager::getBillingInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return billing_;
}

void BackupDataManager::clearBillingInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  billing_ = Json::Value();
  billingUpdateTime_ = 0;
}

uint32_t BackupDataManager::getBillingUpdateTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return billingUpdateTime_;
}

void BackupDataManager::setBackedUp(bool backedUp) {
  std::lock_guard<std::mutex> lock(mutex_);
  backedUp_ = backedUp;
}

bool BackupDataManager::isBackedUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backedUp_;
}

void BackupDataManager::setAgentUpdating(bool updating) {
  std::lock_guard<std::mutex> lock(mutex_);
  agentUpdating_ = updating;
}

bool BackupDataManager::isAgentUpdating() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return agentUpdating_;
}
