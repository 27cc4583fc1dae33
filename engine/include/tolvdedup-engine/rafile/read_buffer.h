// The read cache of one random-access image between the image and the data source that
// reads it through the engine. Reads of 4096 aligned bytes are answered from the cache
// when possible, otherwise 1 MiB is loaded from the source and cached in 128 KiB blocks;
// 4096-byte writes are applied to the cached blocks so that the cache follows the image.
//
// The cache lives in root/REPO_DIR_READ_CACHE (created 0700) as files named after the image.
// Not thread-safe: one owner thread. Errors: InvalidArgument for unaligned offsets and
// other sizes; errors of the source and of storing a block pass through; failed cache
// reads are not errors (they load).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <tolvdedup-engine/rafile/data_range.h>
#include <tolvkit/path/path.h>

namespace DedupEngine {

class CacheManager;

inline constexpr uint64_t READ_SIZE = 4096;

class ReadBuffer {
 public:
  // `source` may be empty: misses then return (0, no ranges).
  ReadBuffer(const tolvkit::Path& root, const std::string& name, const uint64_t& version, const uint64_t& refVersion,
             const DataSource& source);
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  // Blocks written after the last checkpoint are not kept.
  ~ReadBuffer();

  // 4096 bytes at a 4096-aligned offset. A miss loads the 1 MiB from the block holding
  // `off`; bytes the source does not deliver read as zeros.
  std::pair<size_t, DataRangeList> read(uint64_t off, char* buf, size_t len);
  // Applies 4096 written bytes to a cached block (copying a reference block on first write).
  void update(uint64_t off, const char* data, size_t len);
  // Saves the cache for the next run.
  void checkpoint();

 private:
  std::pair<size_t, DataRangeList> _load(uint64_t off, char* buf, size_t fetch, size_t len);

  std::unique_ptr<CacheManager> cache_;
  DataSource source_;
};

}  // namespace DedupEngine
