// The daemon's small persistent settings: text values under text keys, kept in a key-value
// store (IStore) behind the process-wide settings service (KVService), and the table of keys.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

namespace Cache {

// A key-value store. Results: 0 on success, negative on failure; a failed get leaves the
// caller's value unchanged. Stores take no lock of their own: their owner serialises calls.
class IStore {
 public:
  virtual ~IStore();
  virtual int set(const std::string& key, const std::string& value) = 0;
  virtual int get(const std::string& key, std::string& value) = 0;
};

// In memory. set never fails; get fails (-1) only for a missing key.
class MemoryStore : public IStore {
 public:
  int set(const std::string& key, const std::string& value) override;
  int get(const std::string& key, std::string& value) override;

 private:
  std::map<std::string, std::string> values_;
};

// A JSON object file of key -> text. Holds nothing until setPath.
class FileStore : public IStore {
 public:
  // Remembers the path and loads the file; when it cannot be loaded (missing, unreadable, not
  // JSON) logs "load failed: %s" and keeps the contents it had.
  void setPath(const std::string& path);
  // Sets the member and replaces the whole file atomically; returns 0. A write failure raises
  // the JSON file writer's exception.
  int set(const std::string& key, const std::string& value) override;
  // The member's text form (a number reads as its decimal text): 0; -1 when absent.
  int get(const std::string& key, std::string& value) override;

 private:
  Json::Value contents_;
  std::string path_;
};

// The process-wide settings service: forwards to one store under a mutex, which is held while
// the store works (database access included). Thread-safe. A store must not call back into it.
class KVService {
 public:
  static KVService& getInstance();

  // Takes ownership of `store`, deleting the store held before; returns 0.
  int initialize(IStore* store);
  // -1 when no store is installed or the key is empty; otherwise the store's result.
  int set(const std::string& key, const std::string& value);
  int get(const std::string& key, std::string& value);

  static const std::string KEY_ID;
  static const std::string KEY_ZID;
  static const std::string KEY_SUBSCRIPTION_ID;
  static const std::string KEY_BACKED_UP;
  static const std::string KEY_AUTH_FORK;
  static const std::string KEY_MASS_DEPLOY;
  static const std::string KEY_CONNECTION;
  static const std::string KEY_SERVER_NEXT_BACKUP_TIME;
  static const std::string KEY_NEXT_BACKUP_TIME_OFFSET;
  static const std::string KEY_SERVICE_STOP_CODE;
  static const std::string KEY_CACHE_VOL_ID;
  static const std::string KEY_CACHE_VOL_UUID;
  static const std::string KEY_CACHE_VOL_MOUNT_PATH;
  static const std::string KEY_LAST_BOOT_TIME;
  static const std::string KEY_LAST_PANIC_TIMESTAMP;
  static const std::string KEY_LAST_BACKUP_TIME;
  static const std::string KEY_LAST_BACKUP_STATUS;
  static const std::string KEY_MAIN_ACCOUNT_ID;
  static const std::string KEY_KORVI_SERVICE_URL;
  static const std::string KEY_BANDWIDTH;
  static const std::string KEY_NATIVE_LOGIN;
  static const std::string KEY_USER_INFO;
  static const std::string KEY_ABNORMALLY_EXIT_TIMES;
  static const std::string KEY_PREFETCH_VOLUME_UUID;

  KVService(const KVService&) = delete;
  KVService& operator=(const KVService&) = delete;

 private:
  KVService() = default;

  std::mutex mutex_;
  std::unique_ptr<IStore> store_;
};

}  // namespace Cache
