// The request caches of a virtual disk: the counters every cache keeps (Stat, CacheStat) and the
// interface the device asks its caches through (MacCache). A cache answers reads of the disk from
// copies it keeps in files of the disk's cache folder and takes in the disk's writes.
//
// Results: 0 done, 1 a read was answered, -1 an error (logged at ERROR); nothing throws.
// Thread-safety: none of its own; the device's owner serialises every use of a device and its caches.
#pragma once

#include <cstdint>
#include <string>

// The counters of one kind of access; all zero at construction.
struct Stat {
  int32_t total_count = 0;    // calls of this kind
  uint64_t total_length = 0;  // bytes asked for in those calls
  int32_t hit_count = 0;      // hits, as each operation defines them
  uint64_t hit_length = 0;    // bytes counted for those hits

  bool equal(const Stat& other) const;
  // "\t(total_count, total_length): (a, b)\n\t(hit_count, hit_length): (c, d)\n"
  std::string toString() const;
};

// The statistics of one cache. `usage` is the bytes the cache holds, as each cache counts them.
struct CacheStat {
  Stat write_stat;
  Stat read_stat;
  Stat update_stat;
  uint64_t usage = 0;

  bool equal(const CacheStat& other) const;
  // The three counters, the usage and the read hit rate ("hit rate: 0" before any read).
  std::string toString() const;
};

// One request cache. Owners keep and destroy each cache under its concrete type: the destructor is
// not virtual, and protected so that a cache cannot be deleted through this interface.
class MacCache {
 public:
  MacCache(const MacCache&) = delete;
  MacCache& operator=(const MacCache&) = delete;

  // The disk bytes [offset, offset + length) were written with `data`; the cache updates whatever
  // copy it keeps of them. 0, or -1.
  virtual int write(uint64_t offset, uint64_t length, const char* data) = 0;
  // A read of [offset, offset + length): 1 when the cache holds the whole range and has put
  // `read_length` bytes from `offset` on into `buf` (at most `max_length`, the capacity of `buf`, and
  // possibly more than `length`); 0 on a miss (`buf` and `read_length` untouched); -1 on an error.
  virtual int readRange(uint64_t offset, uint64_t length, uint64_t max_length, uint64_t& read_length, char* buf) = 0;
  // After a miss the caller fetched [offset, offset + length) elsewhere and offers it. 0, or -1.
  virtual int update(uint64_t offset, uint64_t length, const char* data) = 0;
  // Compares what the cache holds with the same bytes of the raw disk image at `image_path`:
  // 0 equal, -1 different or unreadable.
  virtual int check(std::string image_path) = 0;
  // A short description of the cache.
  virtual std::string toString() = 0;
  // A description with one line per cached range.
  virtual std::string toDetailString() = 0;

  // The statistics' text form (CacheStat::toString).
  std::string statToString() const { return m_stat.toString(); }
  const CacheStat& getStat() const { return m_stat; }

 protected:
  MacCache() = default;
  ~MacCache() = default;

  CacheStat m_stat;
};
