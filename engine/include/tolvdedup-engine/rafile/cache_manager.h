// The local read cache of one random-access image: up to 16384 blocks of 128 KiB in
// slot files, described by a metadata file, so that later reads of the image (in this
// run or in the backup of its next version) need not ask the engine again.
//
// Every block record is `Current` (written in this run, slot in B".data.tmp") or
// `Reference` (of the version this run is based on, slot in B".data"). `save` writes
// B".meta" and moves the current slots into B".data"; the next run taking the saved
// version as its reference promotes them, a run still on the older reference frees them,
// any other run drops the cache. B is the base path; files are created 0600.
//
// Not thread-safe: one owner thread. Errors are the tolvkit exception family; a metadata
// file that cannot be used is logged and dropped at construction, never raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include <tolvdedup-engine/util/index_header.h>
#include <tolvkit/cache/lru_cache.h>
#include <tolvkit/path/path.h>

namespace DedupEngine {

inline constexpr uint64_t CACHE_DATA_SIZE = 131072;
inline constexpr uint64_t CACHE_DATA_COUNT = 16384;
inline constexpr const char* POSTFIX_META = ".meta";
inline constexpr const char* POSTFIX_META_TMP = ".meta.tmp";
inline constexpr const char* POSTFIX_DATA = ".data";
inline constexpr const char* POSTFIX_DATA_TMP = ".data.tmp";

// The start of the 128 KiB block holding byte `off`.
inline uint64_t alignment_to_cache_offset(const uint64_t& off) { return off & ~(CACHE_DATA_SIZE - 1); }

// One block record; its slot lies at dataIdx x 128 KiB of a data file.
class CacheMeta {
 public:
  enum class VersionStatus : uint32_t { NotSet = 0, Current = 1, Reference = 2 };

  CacheMeta(uint32_t dataIdx, uint32_t dataCrc, uint64_t offset, VersionStatus status)
      : dataIdx(dataIdx), dataCrc(dataCrc), offset(offset), status(status) {}

  // 0 for NotSet, offset for Current, offset + 1 for Reference; Exception for any other status.
  uint64_t getKey() const;
  // Reads the whole slot (verifying its CRC when asked) and copies [shift, shift + len)
  // out. False for a free record, a missing file, a failed or short read, a CRC mismatch.
  bool readData(const tolvkit::Path& file, uint64_t shift, char* buf, uint64_t len, bool verifyCrc) const;
  // Writes [shift, shift + len) of the slot (creating the file); with updateCrc the CRC
  // becomes that of the whole slot. Nothing for a free record.
  void writeData(const tolvkit::Path& file, uint64_t shift, const char* buf, uint64_t len, bool updateCrc);

  uint32_t dataIdx;
  uint32_t dataCrc;
  uint64_t offset;
  VersionStatus status;
};

// The records in use, ordered from least to most recently used.
class CacheMetaLRU {
 public:
  bool has(uint64_t key);
  // The record or null; `touch` makes it the most recently used.
  CacheMeta* get(uint64_t key, bool touch);
  // Enters a record as the most recently used; refuses null, free, duplicate keys and a full set.
  CacheMeta* add(std::unique_ptr<CacheMeta>&& meta);
  // Removes the record and returns it with CRC, offset and status cleared (the slot kept).
  std::unique_ptr<CacheMeta> unset(uint64_t key);
  // Removes and returns the least recently used record unchanged.
  std::unique_ptr<CacheMeta> pop();
  size_t size() const { return _lru.size(); }
  // Calls fn(record) from least to most recently used; fn must not add or remove records.
  template <class F>
  void forEach(F&& fn) {
    _lru.forEach([&](const uint64_t&, std::unique_ptr<CacheMeta>& meta) { fn(*meta); });
  }

 private:
  tolvkit::LRUCache<uint64_t, std::unique_ptr<CacheMeta>, CACHE_DATA_COUNT> _lru;
};

// The common 64-byte header with magic "gDIm": reference version at 8, version at 16,
// payload CRC-32 at 24 (all big-endian).
class CacheMetaHeader : public IndexHeader {
 public:
  static constexpr char HEADER_MAGIC[4] = {'g', 'D', 'I', 'm'};
  using IndexHeader::IndexHeader;
  ~CacheMetaHeader() override;
};

class CacheManager {
 public:
  // Loads B".meta" when refVersion is not 0 and applies the version rule; a file that
  // cannot be loaded is logged ("exception occur, drop cache: ...") and dropped.
  CacheManager(const tolvkit::Path& base, uint64_t version, uint64_t refVersion);
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;
  // Removes B".meta.tmp" and B".data.tmp": what was written after the last save is lost.
  ~CacheManager();

  // Whether the block holding offset has a Reference (ref) or Current record.
  bool has(uint64_t offset, bool ref);
  // Reads len bytes at offset from that record's slot; a record whose slot cannot be
  // read or fails its CRC is freed and false returned.
  bool get(uint64_t offset, char* buf, uint64_t len, bool ref);
  // Stores a whole new Current block (128 KiB at an aligned offset), reusing a free slot,
  // then a new one, then the least recently used record's.
  void set(uint64_t offset, const char* buf, uint64_t len);
  // Patches the block's Current slot; false when it has none.
  bool update(uint64_t offset, const char* buf, uint64_t len);
  // The checkpoint: writes B".meta" through B".meta.tmp" and a rename (a failed rename
  // raises), then copies the Current slots into B".data".
  void save();
  // Forgets every record and removes B".meta" and B".data".
  void drop();

  // Records in use and free, for inspection.
  size_t usedCount() const { return records_->size(); }
  size_t freeCount() const { return free_.size(); }

 private:
  tolvkit::Path file(const char* postfix) const;
  void _load();
  void _dropVersion0();
  void _dropVersion1();
  void release(uint64_t key);

  tolvkit::Path base_;
  uint64_t version_;
  uint64_t refVersion_;
  std::unique_ptr<CacheMetaHeader> header_;
  std::unique_ptr<CacheMetaLRU> records_;
  std::list<std::unique_ptr<CacheMeta>> free_;  // a stack: freed slots are reused last-in first-out
};

}  // namespace DedupEngine
