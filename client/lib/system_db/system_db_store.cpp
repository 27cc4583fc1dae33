#include <korvi-daemon/system_db/system_db_store.h>

#include <korvi-daemon/system_db/system_db.h>

namespace Cache {

int SystemDBStore::set(const std::string& key, const std::string& value) {
  memory_.set(key, value);
  return SystemDB::setConfig(key, value);
}

int SystemDBStore::get(const std::string& key, std::string& value) {
  if (memory_.get(key, value) == 0) return 0;
  std::string stored;
  if (SystemDB::getConfig(key, stored) < 0) return -1;
  memory_.set(key, stored);
  value = stored;
  return 0;
}

}  // namespace Cache
