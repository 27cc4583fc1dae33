// The request cache of data fetched for reads no cache could answer: each range offered through
// update is kept as a slot, one file in the data folder named "<offset>_<length>" that holds exactly
// those disk bytes. Slots are evicted oldest-stored first when a new one would pass the limit (a hit
// does not renew a slot); reads inside a slot are answered from its file and disk writes are carried
// into the slots they touch, never creating one. A slot whose file cannot be read or written is
// dropped and the request goes on as if it had not been there. Index: packed 16-byte little-endian
// records {offset, length}, most recently stored first.
//
// Life: constructor, openIndexFile, setMaxUsage; flushIndexFile at the end. Slot files are opened and
// closed within each request; the destructor leaves the index and the slot files alone. Results and
// threads: as MacCache.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <korvi-daemon/kext/cache/mac_cache.h>
#include <korvi-daemon/kext/cache/small_write_cache.h>

class LRUCache final : public MacCache {
 public:
  // The slot folder's name in a cache folder, as listDataFile names the slot files.
  static constexpr const char* kDataFolderName = "lru_data_folder";

  // Remembers the paths; limit 1 MiB; touches no file.
  LRUCache(const std::string& index_path, const std::string& data_folder);
  ~LRUCache() = default;

  // Carries the write into every slot it touches; one hit per slot touched.
  int write(uint64_t offset, uint64_t length, const char* data) override;
  // A hit when the slot with the greatest start not above `offset` holds the whole range.
  int readRange(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf) override;
  // Stores the range as the newest slot, replacing a slot at the same offset and evicting the oldest
  // ones to stay within the limit (a slot larger than the limit is stored alone). Every update counts
  // as a hit. 0 even when the slot file cannot be written (the slot is then dropped).
  int update(uint64_t offset, uint64_t length, const char* data) override;
  // Compares every "<offset>_<length>" file of the data folder with the image; other entries are
  // skipped with a warning.
  int check(std::string image_path) override;
  // "LRUCache\nm_max_usage: <limit>\n"
  std::string toString() override;
  // "LRUCache\n" and "<offset> <length>\n" per slot, most recently stored first.
  std::string toDetailString() override;

  void setMaxUsage(uint64_t max_usage) { m_max_usage = max_usage; }
  // Loads the slots from the index in its order (slot files are not looked at); a failure keeps the
  // whole records read before it.
  int openIndexFile();
  int flushIndexFile();
  // Reloads the index and appends "lru_data_folder/<offset>_<length>" per slot (relative to the cache
  // folder). 0, or -1 when the index does not load.
  int listDataFile(std::vector<std::string>& paths);
  std::string getSlotPath(const CacheInterval& slot) const;
  // Opens a slot file: "wb" replaces it; "rb" and "rb+" need it to exist with exactly the slot's
  // length; any other mode opens the path as it is. Null (logged) on failure; the caller closes it.
  FILE* openDataFile(const CacheInterval& slot, const char* mode);
  // Drops the slot and deletes its file; the map position after it.
  std::map<uint64_t, std::list<CacheInterval>::iterator>::iterator removeInterval(CacheInterval slot);
  // Evicts the least recently stored slots until `needed` more bytes fit or none is left.
  void rotate(uint64_t needed);

 private:
  std::string m_index_path;
  std::string m_data_folder;
  uint64_t m_max_usage = 0x100000;
  std::map<uint64_t, std::list<CacheInterval>::iterator> m_slot_map;
  std::list<CacheInterval> m_slots;  // most recently stored first
};
