/*
 * Keeps string values under string keys behind one mutex-guarded service shared by the whole
 * process. The service owns a single replaceable store and forwards calls to it, returning -1
 * while it has none or when the key is empty. One store is a map in memory; the other reads from a
 * loaded JSON document and rewrites its file on each set.
 */
#include <korvi-daemon/cache/store.h>

#include <tolvkit/fmt/json.h>
#include <tolvkit/log/log.h>
#include <tolvkit/os/json_file.h>

namespace Cache {

IStore::~IStore() = default;

int MemoryStore::set(const std::string& key, const std::string& value) {
  values_[key] = value;
  return 0;
}

int MemoryStore::get(const std::string& key, std::string& value) {
  const auto it = values_.find(key);
  if (it == values_.end()) return -1;
  value = it->second;
  return 0;
}

void FileStore::setPath(const std::string& path) {
  path_ = path;
  try {
    // A load that throws never reaches the assignment, so contents_ keeps what it held while path_
    // already names the new file.
    contents_ = tolvkit::os::jsonLoad(path);
  } catch (...) {
    TOLV_LOG_ERROR("load failed: %s", path.c_str());
  }
}

int FileStore::set(const std::string& key, const std::string& value) {
  contents_[key] = value;
  tolvkit::os::jsonDump(path_, contents_);
  return 0;
}

int FileStore::get(const std::string& key, std::string& value) {
  // A document that is not an object, such as a top-level array, counts as a miss, and value stays
  // as the caller had it.
  if (!contents_.isObject() || !contents_.isMember(key)) return -1;
  // The member need not be a string: the number 42 comes back as "42".
  value = tolvkit::fmt::to_weak_type_string(contents_[key]);
  return 0;
}

KVService& KVService::getInstance() {
  static KVService service;
  return service;
}

// Takes ownership of store and deletes the one held before; nullptr leaves the service without a
// store. The lock keeps the swap from happening during another thread's get or set.
int KVService::initialize(IStore* store) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_.reset(store);
  return 0;
}

// The lock is held through the store's own call, since MemoryStore and FileStore do no locking
// themselves.
int KVService::set(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!store_ || key.empty()) return -1;
  return store_->set(key, value);
}

int KVService::get(const std::string& key, std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!store_ || key.empty()) return -1;
  return store_->get(key, value);
}

// Values are stored under these texts, so changing one leaves whatever was saved under the old
// text unfound.
const std::string KVService::KEY_ID = "id";
const std::string KVService::KEY_ZID = "zid";
const std::string KVService::KEY_SUBSCRIPTION_ID = "subscription_id";
const std::string KVService::KEY_BACKED_UP = "backed_up";
const std::string KVService::KEY_AUTH_FORK = "auth_fork";
const std::string KVService::KEY_MASS_DEPLOY = "mass_deploy";
const std::string KVService::KEY_CONNECTION = "connection";
const std::string KVService::KEY_SERVER_NEXT_BACKUP_TIME = "server_next_backup_time";
const std::string KVService::KEY_NEXT_BACKUP_TIME_OFFSET = "next_backup_time_offset";
const std::string KVService::KEY_SERVICE_STOP_CODE = "service_stop_code";
const std::string KVService::KEY_CACHE_VOL_ID = "cache_volume_id";
const std::string KVService::KEY_CACHE_VOL_UUID = "cache_volume_uuid";
const std::string KVService::KEY_CACHE_VOL_MOUNT_PATH = "cache_volume_mount_path";
const std::string KVService::KEY_LAST_BOOT_TIME = "last_boot_time";
const std::string KVService::KEY_LAST_PANIC_TIMESTAMP = "last_panic_timestamp";
const std::string KVService::KEY_LAST_BACKUP_TIME = "last_backup_time";
const std::string KVService::KEY_LAST_BACKUP_STATUS = "last_backup_status";
const std::string KVService::KEY_MAIN_ACCOUNT_ID = "main_account_id";
const std::string KVService::KEY_KORVI_SERVICE_URL = "KORVISERVICE_URL";
const std::string KVService::KEY_BANDWIDTH = "bandwidth";
const std::string KVService::KEY_NATIVE_LOGIN = "native_login";
const std::string KVService::KEY_USER_INFO = "user_info";
const std::string KVService::KEY_ABNORMALLY_EXIT_TIMES = "abnormally_exit_times";
const std::string KVService::KEY_PREFETCH_VOLUME_UUID = "prefetch_volume_uuid";

}  // namespace Cache
