// The key-value store over the system database's settings table, with a memory layer in front.
#pragma once

#include <string>

#include <korvi-daemon/cache/store.h>

namespace Cache {

// Reads are answered from the memory layer; a miss reads the table once and keeps what it read
// (also the "" of an absent name), so later changes by other writers to a cached name are not
// seen. Writes go to both; a failed table write still leaves the new value in the layer. Not
// thread-safe: its owner serialises calls (and takes its lock before SystemDB's).
class SystemDBStore : public IStore {
 public:
  // SystemDB::setConfig's result.
  int set(const std::string& key, const std::string& value) override;
  // 0, or -1 when the table read failed (nothing cached then).
  int get(const std::string& key, std::string& value) override;

 private:
  MemoryStore memory_;
};

}  // namespace Cache
