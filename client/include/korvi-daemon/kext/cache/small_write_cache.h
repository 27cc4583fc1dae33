// The request cache of a disk's small writes: every write of at most 16 KiB is stored while the cache
// holds less than its limit, in a data file laid out like the disk itself (each stored byte at its
// own disk offset; the file is sparse and exactly the disk's size). The stored ranges form a sorted
// list of intervals that neither overlap nor touch; reads wholly inside one are answered from it, and
// every write, stored or not, is carried into the ranges it covers so that they hold the latest bytes.
// Index: packed 16-byte little-endian records {offset, length}, one per interval in offset order.
//
// Life: constructor, setDiskSize, setMaxUsage, initDataFile (a new cache); or constructor,
// openIndexFile, openDataFile, setMaxUsage (a reopened one); flushIndexFile and closeDataFile at the
// end. The data file is owned and closed by the destructor. Results and threads: as MacCache.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/kext/cache/mac_cache.h>

// One stored byte range of the disk, [offset, offset + length).
struct CacheInterval {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class SmallWriteCache final : public MacCache {
 public:
  // Writes longer than this are never stored.
  static constexpr uint64_t kMaxStoredWrite = 0x4000;

  // Remembers the paths; limit 1 GiB, disk size 0; touches no file.
  SmallWriteCache(const std::string& index_path, const std::string& data_path);
  ~SmallWriteCache();

  // Stores a small write while under the limit (so the cache may end up to 16 KiB over it), then
  // writes the covered parts of every stored range; one hit per such piece.
  int write(uint64_t offset, uint64_t length, const char* data) override;
  // A hit when one stored range holds the whole range; answers up to that range's end.
  int readRange(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf) override;
  // Fetched data is not kept here. 0.
  int update(uint64_t offset, uint64_t length, const char* data) override;
  // Not compared with the image. 0.
  int check(std::string image_path) override;
  // "SmallWriteCache\nLimit: <limit>\nrecord count: <n>\n"
  std::string toString() override;
  // "SmallWriteCache\n" and "<offset> <length>\n" per range.
  std::string toDetailString() override;

  void setMaxUsage(uint64_t max_usage) { m_max_usage = max_usage; }
  void setDiskSize(uint64_t disk_size) { m_disk_size = disk_size; }
  uint64_t getDiskSize() const { return m_disk_size; }
  // Creates a new, sparse data file of the disk's size (replacing any file) and keeps it open.
  int initDataFile();
  // Opens the existing data file; the disk size becomes its size.
  int openDataFile();
  // Loads the ranges from the index file; a failure keeps the whole records read before it.
  int openIndexFile();
  int flushIndexFile();
  void closeDataFile();
  // The stored ranges as (offset, length) in offset order.
  std::vector<std::pair<uint64_t, uint64_t>> getIntervals() const;

 private:
  // Adds the run to the usage and joins it with the runs it overlaps or touches.
  void store(uint64_t offset, uint64_t length);

  std::string m_index_path;
  std::string m_data_path;
  FILE* m_data_file = nullptr;
  uint64_t m_max_usage = uint64_t{1} << 30;
  uint64_t m_disk_size = 0;
  // The stored runs by offset; they neither overlap nor touch, so each write and read looks at its
  // neighbours only.
  std::map<uint64_t, uint64_t> m_runs;
};
